// The text senders of the platforms whose replies need nothing but the instance's settings: the chat
// platforms' and the work platforms'.
#pragma once
#include "remote_im/channels/chat_senders.hpp"
#include "remote_im/channels/work_senders.hpp"
