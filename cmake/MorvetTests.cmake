# The tests: the shared fixtures, one test executable per folder below tests/ and the fake programs they start.
if(NOT MORVET_TESTS)
  return()
endif()
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# A folder's test executable links its own folder's library and nothing above it, so that a change in a
# folder relinks only the tests of the folders that link it. A test that drives commands or the shell
# lives below tests/commands or tests/shell, in a sub-folder named for the folder it is about.
# The folders whose tests play the fake agent: they link its fixture and wait for its program.
set(MORVET_TESTS_PLAYING_FAKE_AGENT account acp agent_env agent_server commands creative doctor extensions
  installer mcp mirror remote_im session_manager shell worktrees)
# The folders whose tests start the built workbench or its bridge client; only they wait for those to link.
set(MORVET_TESTS_STARTING_GUI automations mirror shell)
set(MORVET_TESTS_STARTING_BRIDGE shell)

# The test code itself is optimized for debugging, not speed: compiling the test files at -O2 took more than
# half of a cold build's compile time, and -Og saves over a third of that. The folder libraries under test,
# the programs and the benchmarks keep the build type's level; empty keeps it for the tests too. At -Og GCC
# 12 reports uninitialized reads inside libstdc++'s regex compiler that cannot happen.
set(MORVET_TEST_OPTIMIZE -Og CACHE STRING "Optimization level of the test files (empty: the build type's)")
set(MORVET_TEST_UNITY_BATCH 16 CACHE STRING "Test sources per unity translation unit")
function(morvet_test_code target)
  # A test's table of cases names only the fields each case needs; the rest keep their defaults.
  target_compile_options(${target} PRIVATE -Wno-missing-field-initializers ${MORVET_SRC_WARNING_OPTIONS})
  if(MORVET_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${MORVET_TEST_OPTIMIZE}>
                           $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
  endif()
endfunction()

# The fixtures in two libraries, so that a test of core links no stores: the fake agent's fixture writes
# the agent CLI's path into the settings; the rest (temporary homes, environment scopes, log capture, the
# unprivileged user) needs core only. The fixtures kept in headers link with the tests that include them.
file(GLOB SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
morvet_filter_committed(SUPPORT_SOURCES ${SUPPORT_SOURCES})
set(AGENT_SUPPORT_SOURCES ${SUPPORT_SOURCES})
list(FILTER AGENT_SUPPORT_SOURCES INCLUDE REGEX "/fake_agent\\.cpp$")
list(FILTER SUPPORT_SOURCES EXCLUDE REGEX "/(fake_agent|background_end|runtime_end|file_rest_short|test_main|home_wall_probe)\\.cpp$")
add_library(test_support STATIC ${SUPPORT_SOURCES})
target_include_directories(test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_support PUBLIC morvet_core GTest::gtest GTest::gmock)
target_compile_definitions(test_support PUBLIC
  MORVET_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
  MORVET_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_library(test_support_agent STATIC ${AGENT_SUPPORT_SOURCES})
target_link_libraries(test_support_agent PUBLIC test_support morvet_stores)
morvet_test_code(test_support)
morvet_test_code(test_support_agent)
if(MORVET_PCH)
  target_precompile_headers(test_support REUSE_FROM morvet_core)
  target_precompile_headers(test_support_agent REUSE_FROM morvet_core)
endif()

# Every test program's end of the background threads, linked into each whether or not a test names it; a
# program whose folder links the network toolkit ends the shared runtime's threads too.
add_library(test_background_end OBJECT ${CMAKE_SOURCE_DIR}/tests/support/background_end.cpp)
target_link_libraries(test_background_end PRIVATE morvet_core GTest::gtest)
morvet_test_code(test_background_end)
add_library(test_runtime_end OBJECT ${CMAKE_SOURCE_DIR}/tests/support/runtime_end.cpp)
target_link_libraries(test_runtime_end PRIVATE morvet_net GTest::gtest)
morvet_test_code(test_runtime_end)
# Every test program's main: the program's own HOME, application homes and XDG folders, set before
# anything runs and found untouched once the tests and their threads have ended.
add_library(test_main OBJECT ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
target_link_libraries(test_main PRIVATE morvet_core GTest::gtest)
morvet_test_code(test_main)
# The test main's own check: a probe program built as a test program is run writing nowhere, into a test's
# own home and into the HOME it was given.
add_executable(home_wall_probe ${CMAKE_SOURCE_DIR}/tests/support/home_wall_probe.cpp)
target_link_libraries(home_wall_probe PRIVATE test_support test_main GTest::gtest)
morvet_test_code(home_wall_probe)
add_test(NAME home_wall COMMAND sh ${CMAKE_SOURCE_DIR}/tests/support/home_wall_test.sh $<TARGET_FILE:home_wall_probe>)
# Every test program's short rest window of the files it writes, linked into each whether or not a test names it.
add_library(test_file_rest OBJECT ${CMAKE_SOURCE_DIR}/tests/support/file_rest_short.cpp)
target_include_directories(test_file_rest PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# The window is set through the core folder's test seam.
target_link_libraries(test_file_rest PRIVATE morvet_core morvet_core_seam GTest::gtest)
morvet_test_code(test_file_rest)

# The folders' test seams (src/<folder>/*_seam.cpp), a library each that only test programs link.
foreach(folder ${MORVET_SEAM_FOLDERS})
  add_library(morvet_${folder}_seam STATIC ${MORVET_SEAMS_${folder}})
  target_link_libraries(morvet_${folder}_seam PUBLIC morvet_${folder})
  target_compile_options(morvet_${folder}_seam PRIVATE ${MORVET_SRC_WARNING_OPTIONS})
endforeach()

# Whether the library `target` is `wanted` or links it, itself or through the folders it links.
function(morvet_links target wanted out_var)
  set(pending ${target})
  set(seen "")
  set(found OFF)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL wanted)
      set(found ON)
      break()
    endif()
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    foreach(lib IN LISTS links)
      if(lib MATCHES "^morvet_")
        list(APPEND pending ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# Helper programs used by the tests (fake agents and the like): one per file in tests/support/programs.
# They read JSON and write base64 with core's helpers and link nothing more.
file(GLOB PROGRAM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/programs/*.cpp)
morvet_filter_committed(PROGRAM_SOURCES ${PROGRAM_SOURCES})
set(TEST_PROGRAMS "")
foreach(src ${PROGRAM_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE morvet_core)
  morvet_test_code(${name})
  if(MORVET_PCH)
    target_precompile_headers(${name} REUSE_FROM morvet_core)
  endif()
  list(APPEND TEST_PROGRAMS ${name})
endforeach()

# Libraries preloaded into the built workbench by its tests to stand for a slow disk (slow renames, slow
# flushes).
add_library(slow_rename SHARED ${CMAKE_SOURCE_DIR}/tests/support/preload/slow_rename.cpp)
target_link_libraries(slow_rename PRIVATE ${CMAKE_DL_LIBS})
add_library(slow_fsync SHARED ${CMAKE_SOURCE_DIR}/tests/support/preload/slow_fsync.cpp)
target_link_libraries(slow_fsync PRIVATE ${CMAKE_DL_LIBS})
# One that holds a write into a chat's journal half done, for a kill to find it there.
add_library(held_journal_write SHARED ${CMAKE_SOURCE_DIR}/tests/support/preload/held_journal_write.cpp)
target_link_libraries(held_journal_write PRIVATE ${CMAKE_DL_LIBS})

# The layering: every include under src/ names a folder that its own folder's library links, and no file
# of src/ or tests/ includes another folder's private header.
add_test(NAME layering COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_layering.py
         ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/layering.txt ${CMAKE_SOURCE_DIR}/tests)
# Files are named by what they hold: no name that repeats its folder's, no part numbers.
add_test(NAME file_names COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_file_names.py
         ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
# Changed lines follow .clang-format (the tree as a whole is not reformatted); 77 is "not a git checkout".
add_test(NAME format COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_format.py --repo ${CMAKE_SOURCE_DIR})
set_tests_properties(format PROPERTIES SKIP_RETURN_CODE 77)
# No thread is made or detached but by the thread registry, which names each one it lets go at exit.
add_test(NAME thread_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_threads.py ${CMAKE_SOURCE_DIR}/src)
# No wait for descriptors uses select(), which breaks above descriptor 1,024: poll or epoll only.
add_test(NAME wait_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_waits.py ${CMAKE_SOURCE_DIR}/src)
# Every run of the agent CLI, and every child of an agent or a chat turn, starts only through the runner
# (agent_runs/run_child).
add_test(NAME children_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_children.py ${CMAKE_SOURCE_DIR}/src)
# The path scope learns a place only through its one door, never a name registered after the fact.
add_test(NAME scope_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_scope_door.py ${CMAKE_SOURCE_DIR}/src)
# The session manager ends an agent process only through its one door (end_agent_process), which awaits
# the end once the tier moves are let go.
add_test(NAME agent_end_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_agent_end_door.py ${CMAKE_SOURCE_DIR}/src)
# The stores flush a file or change one in place only through the commit door (core/atomic_replace).
add_test(NAME commit_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_commit_door.py ${CMAKE_SOURCE_DIR}/src)
# The notes a start reads back are read only through their one door (core/own_notes), which never blocks on
# a FIFO nor follows a link.
add_test(NAME note_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_note_door.py ${CMAKE_SOURCE_DIR}/src)
# A file is read whole only through its door (core/whole_file), which never blocks on a FIFO, reads only a
# regular file within the cap its reader names, and returns its failures rather than throwing.
add_test(NAME whole_read_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_whole_reads.py ${CMAKE_SOURCE_DIR}/src
         ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
# The system's errno text comes from its one helper (core/errno_text), and a process's /proc files are
# read only through core/proc_entries, which holds the process's folder open and caps every read.
add_test(NAME os_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_os_doors.py ${CMAKE_SOURCE_DIR}/src)
# Every child process starts through its one door (core/child_start), which gives it the open-file limit
# the app was started with.
add_test(NAME child_start_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_child_start.py ${CMAKE_SOURCE_DIR}/src)
# Each .cpp defines what its own header declares, so no link tie goes unseen.
add_test(NAME definition_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_definitions.py ${CMAKE_SOURCE_DIR}/src)
# The session manager writes a chat row only through its turn journal, which keeps one the journal refuses.
add_test(NAME turn_row_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_turn_rows.py ${CMAKE_SOURCE_DIR}/src)
# No unit of the session manager holds over a thousand lines with its header: one concept per unit.
add_test(NAME unit_size_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_unit_sizes.py ${CMAKE_SOURCE_DIR}/src)
# Other folders write an existing chat's journal only through the door to the chat's one writer.
add_test(NAME journal_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_journal_door.py ${CMAKE_SOURCE_DIR}/src)
# An agent's request of a turn that nobody answers for the user is answered "cancelled" only through its one
# door (session_manager/stopped_turn_requests), so every such answer is the same.
add_test(NAME cancel_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_cancel_door.py ${CMAKE_SOURCE_DIR}/src)
# A turn's end joins the saves it holds to a chat's full journal queue only through its one door
# (session_manager/turn_journal), so what joins past the queue's places is only what the chat held.
add_test(NAME queue_join_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_queue_join_door.py ${CMAKE_SOURCE_DIR}/src)
# An agent event applied to the live chat or a background chat looks at that tier only through the entry its routing
# found (session_manager/routed_entry), which runs nothing once the chat has moved.
add_test(NAME routed_entry_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_routed_entry.py ${CMAKE_SOURCE_DIR}/src)
# A chat's folder is reached only by the files whose writes pass its door (stores/session_writes).
add_test(NAME session_write_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_session_writes.py ${CMAKE_SOURCE_DIR}/src)
# A chat is deleted only through the session manager's door, which settles its turn (session_manager/delete).
add_test(NAME delete_door_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_delete_door.py ${CMAKE_SOURCE_DIR}/src
         ${CMAKE_SOURCE_DIR}/tests)
# The session tables' locks are their tiers' own (session_manager/tables.hpp), and the remote IM bridge's and
# engine's their classes' own: none is taken past them.
add_test(NAME table_lock_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_table_locks.py ${CMAKE_SOURCE_DIR}/src
         ${CMAKE_SOURCE_DIR}/tests)
# A text the front-end matches word for word (the path scope's refusal) is written at its one definition.
add_test(NAME text_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_texts.py ${CMAKE_SOURCE_DIR}/src)
# A port a test hands on by number is held while it is used, so no other test's listener takes it.
add_test(NAME test_port_rules COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_test_ports.py ${CMAKE_SOURCE_DIR}/tests)
# Each of these checks fails on a fault planted in a small tree, and passes without it.
add_test(NAME rules_checks COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_rules_test.py)
# The app's own binary carries none of the tests' ways in (they live in the seams the test programs link).
add_test(NAME app_symbols COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_app_symbols.py $<TARGET_FILE:morvet-gui>)

# The auxiliary MCP server script on node: its protocol and bad-input table over its pipes, and the
# official MCP SDK's client against it, with the SDK installed from its lock file by a set-up test.
find_program(MORVET_NODE NAMES node nodejs)
if(MORVET_NODE)
  set(AUX_SERVER_TESTS ${CMAKE_SOURCE_DIR}/tests/mcp/aux_server)
  add_test(NAME official_aux_mcp_protocol COMMAND ${MORVET_NODE} ${AUX_SERVER_TESTS}/protocol_test.mjs)
  add_test(NAME official_aux_mcp_sdk_install COMMAND sh ${AUX_SERVER_TESTS}/install_sdk.sh ${CMAKE_BINARY_DIR}/mcp-sdk)
  set_tests_properties(official_aux_mcp_sdk_install PROPERTIES FIXTURES_SETUP official_aux_sdk TIMEOUT 300)
  add_test(NAME official_aux_mcp_sdk_client COMMAND ${MORVET_NODE} ${AUX_SERVER_TESTS}/sdk_client_test.mjs)
  set_tests_properties(official_aux_mcp_sdk_client PROPERTIES FIXTURES_REQUIRED official_aux_sdk SKIP_RETURN_CODE 77
    ENVIRONMENT OFFICIAL_AUX_SDK_DIR=${CMAKE_BINARY_DIR}/mcp-sdk)
  set_tests_properties(official_aux_mcp_protocol official_aux_mcp_sdk_client PROPERTIES TIMEOUT 120)
endif()

# One test executable per folder below tests/ (support holds the shared fixtures).
file(GLOB TEST_AREAS LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/*)
foreach(area ${TEST_AREAS})
  if(area STREQUAL "support" OR NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/${area})
    continue()
  endif()
  file(GLOB_RECURSE AREA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
  morvet_filter_committed(AREA_SOURCES ${AREA_SOURCES})
  if(NOT AREA_SOURCES)
    continue()
  endif()
  set(target test_${area})
  add_executable(${target} ${AREA_SOURCES})
  morvet_links(morvet_${area} morvet_net area_links_net)
  if(area_links_net)
    target_link_libraries(${target} PRIVATE morvet_${area} test_support test_runtime_end GTest::gtest)
  else()
    target_link_libraries(${target} PRIVATE morvet_${area} test_support test_background_end GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE test_file_rest test_main)
  # The test seams of the folders the program's folder links.
  foreach(folder ${MORVET_SEAM_FOLDERS})
    morvet_links(morvet_${area} morvet_${folder} area_links_folder)
    if(area_links_folder)
      target_link_libraries(${target} PRIVATE morvet_${folder}_seam)
    endif()
  endforeach()
  morvet_test_code(${target})
  if(area IN_LIST MORVET_TESTS_PLAYING_FAKE_AGENT)
    target_link_libraries(${target} PRIVATE test_support_agent)
    if(TEST_PROGRAMS)
      add_dependencies(${target} ${TEST_PROGRAMS})
    endif()
  endif()
  if(area IN_LIST MORVET_TESTS_STARTING_GUI)
    target_compile_definitions(${target} PRIVATE MORVET_GUI_EXE="$<TARGET_FILE:morvet-gui>"
                               MORVET_SLOW_RENAME_LIB="$<TARGET_FILE:slow_rename>"
                               MORVET_SLOW_FSYNC_LIB="$<TARGET_FILE:slow_fsync>"
                               MORVET_HELD_JOURNAL_WRITE_LIB="$<TARGET_FILE:held_journal_write>")
    add_dependencies(${target} morvet-gui slow_rename slow_fsync held_journal_write)
  endif()
  if(area IN_LIST MORVET_TESTS_STARTING_BRIDGE)
    target_compile_definitions(${target} PRIVATE MORVET_BRIDGE_EXE="$<TARGET_FILE:morvet-bridge>")
    add_dependencies(${target} morvet-bridge)
  endif()
  if(MORVET_PCH)
    target_precompile_headers(${target} REUSE_FROM morvet_core)
  endif()
  # Test files build in unity batches too (two thirds of the build's time went on compiling them
  # one by one), so names in a test file's anonymous namespace also stay unique within its folder. Their
  # batches are twice the libraries' size: test files spend more of their time on the headers and the
  # templates they share (gtest's, the fixtures', the commands') than on their own code.
  if(MORVET_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MORVET_TEST_UNITY_BATCH})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()
# Headless Chromium takes a core of its own: a test that starts it counts as two of ctest's parallel slots, so
# that a run with more tests than cores at once does not starve the page's timers.
file(WRITE ${CMAKE_BINARY_DIR}/browser_tests.cmake [=[
foreach(program test_side_browser test_commands test_mirror test_shell)
  foreach(name IN LISTS ${program}_TESTS)
    if(name MATCHES "^(HookScriptInChromium|ChromiumSideBrowserTest|MirrorInBrowserTest)\\.|^RealBinary\\.SideBrowser")
      set_tests_properties(${name} PROPERTIES PROCESSORS 2)
    endif()
  endforeach()
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/browser_tests.cmake)
# The MCP tests install the auxiliary server's script component into a temporary folder.
if(TARGET test_mcp)
  target_compile_definitions(test_mcp PRIVATE MORVET_CMAKE_COMMAND="${CMAKE_COMMAND}")
endif()
# The official tools' table test, and the running workbench's with the server's next call, drive the
# auxiliary MCP server script on node.
foreach(program test_account test_shell)
  if(TARGET ${program} AND MORVET_NODE)
    target_compile_definitions(${program} PRIVATE MORVET_NODE_PROGRAM="${MORVET_NODE}")
  endif()
endforeach()
# The asset table's tests compare it with the folder it was generated from.
if(TARGET test_shell)
  target_compile_definitions(test_shell PRIVATE MORVET_FRONTEND_DIST_DIR="${MORVET_FRONTEND_DIST}")
endif()
