# The fuzz targets of the parsers of outside input, one per file in fuzz/: built by the sanitizer build
# with libFuzzer's runtime (Debian's libclang-rt-14-dev), run by `scripts/test.sh --sanitize` from the
# seeds in fuzz/seeds/<name>. GCC gives libFuzzer comparison traces, not edge coverage, so the targets run
# with value profiles. Without the runtime no target is built, and the sanitizer command says so.
if(NOT MORVET_SANITIZE OR NOT MORVET_LIBFUZZER)
  return()
endif()
# The folder library each target reads with.
set(MORVET_FUZZ_LIBRARIES
  agent_line=acp bridge_config=remote_im form_base64=core json_strict=core json_text_edit=core permission_rules=permissions
  secret_mask=core time_format=core toml_edits=agent_config toml_value=agent_config toml_writers=mcp utf8_stream=core wecom=remote_im whatwg_url=core)
set(MORVET_FUZZ_TARGETS "")
foreach(pair ${MORVET_FUZZ_LIBRARIES})
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 name)
  list(GET pair 1 lib)
  set(src ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
  morvet_filter_committed(kept ${src})
  if(NOT kept)
    continue()
  endif()
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE morvet_${lib} ${MORVET_LIBFUZZER})
  list(APPEND MORVET_FUZZ_TARGETS fuzz_${name})
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${MORVET_FUZZ_TARGETS}")
