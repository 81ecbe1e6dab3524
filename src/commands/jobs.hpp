// Shaping a blocking job's outcome into a command reply.
#pragma once
#include <exception>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// A fault escaping a job becomes the command's error text instead of leaving the worker.
template <class F>
Result<Json> guarded_job(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A value's JSON, or its failure as the command's error.
template <class T>
Result<Json> json_or_fail(const Result<T>& r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

}  // namespace morvet
