// Where the workbench's own services live, named once with the application's definition.
#pragma once

#include "app_config/service_hosts.hpp"
