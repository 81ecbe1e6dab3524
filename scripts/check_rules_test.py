#!/usr/bin/env python3
"""Plants each fault the house-rule checks look for in a small tree and sees the check fail on it alone."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
# The checks are imported from the source tree, which must stay as checked out.
sys.dont_write_bytecode = True
sys.path.insert(0, SCRIPTS)
import check_definitions  # noqa: E402
import check_file_names  # noqa: E402
import check_layering  # noqa: E402
import check_scope_door  # noqa: E402
import check_agent_end_door  # noqa: E402
import check_note_door  # noqa: E402
import check_whole_reads  # noqa: E402
import check_commit_door  # noqa: E402
import check_child_start  # noqa: E402
import check_threads  # noqa: E402
import check_children  # noqa: E402
import check_delete_door  # noqa: E402
import check_table_locks  # noqa: E402
import check_turn_rows  # noqa: E402
import check_unit_sizes  # noqa: E402
import check_journal_door  # noqa: E402
import check_cancel_door  # noqa: E402
import check_queue_join_door  # noqa: E402
import check_routed_entry  # noqa: E402
import check_session_writes  # noqa: E402
import check_texts  # noqa: E402
import check_test_ports  # noqa: E402
import check_waits  # noqa: E402
import check_os_doors  # noqa: E402
import check_app_symbols  # noqa: E402

# A tree that keeps every layering rule: net/ holds curl and links it, files/ sits on net/ and core/.
TREE = {
    'core/text.hpp': '#pragma once\n',
    'core/text.cpp': '#include "core/text.hpp"\n',
    'net/fetch.cpp': '#include <curl/curl.h>\n\n#include "core/text.hpp"\n',
    'files/view.cpp': '#include "core/text.hpp"\n#include "net/fetch.hpp"\n',
}
TABLE = {'core': ('', ''), 'net': ('core', 'CURL::libcurl'), 'files': ('core net', 'fmt::fmt')}

CURL_IN_FILES = {'files/view.cpp': '#include <curl/curl.h>\n'}

# name, files changed, table changed, exception tables, the fault expected (None: the check passes).
LAYERING_CASES = [
    ('tree as it is', {}, {}, {}, None),
    ('upward include', {'core/text.cpp': '#include "files/view.hpp"\n'}, {}, {},
     'core/text.cpp:1: core/ includes "files/view.hpp", but morvet_core does not link morvet_files'),
    ('curl outside net', CURL_IN_FILES, {}, {}, 'files/view.cpp:1: curl (<curl/curl.h>) may be included only in'),
    ('curl outside net, listed', CURL_IN_FILES, {}, {'include_exceptions': {('files/view.cpp', 'curl')}}, None),
    ('CURL link outside net', {}, {'files': ('core net', 'fmt::fmt CURL::libcurl')}, {},
     'morvet_files links CURL::libcurl; only net may link CURL'),
    ('include cycle', {'core/loop.hpp': '#include "core/text.hpp"\n', 'core/text.cpp': '#include "core/loop.hpp"\n'},
     {}, {}, 'core/loop.hpp:1: include cycle in core/: core/loop includes core/text'),
    ('stale include exception', {}, {}, {'include_exceptions': {('files/view.cpp', 'curl')}},
     'stale entry in TEMPORARY_INCLUDE_EXCEPTIONS: files/view.cpp no longer includes curl'),
    ('stale link exception', {}, {}, {'link_exceptions': {('files', 'CURL')}},
     'stale entry in TEMPORARY_LINK_EXCEPTIONS: morvet_files no longer links CURL'),
]

# config.toml is read by one reader: toml++ stays in agent_config/toml_value.cpp, linked by agent_config only.
LAYERING_CASES += [
    ('toml++ outside its reader', {'files/view.cpp': '#include <toml++/toml.h>\n'}, {}, {},
     'files/view.cpp:1: toml++ (<toml++/toml.h>) may be included only in'),
    ('toml++ linked outside agent_config', {}, {'files': ('core net', 'tomlplusplus::tomlplusplus')}, {},
     'morvet_files links tomlplusplus::tomlplusplus; only agent_config may link toml++'),
]

# name, files of the tree, the fault expected (None: the check passes).
THREAD_CASES = [
    ('the primitive makes and lets go', {'core/os_thread.cpp': 'void f() { std::jthread t([] {}); t.detach(); }\n'},
     None),
    ('a raw thread elsewhere', {'net/fetch.cpp': 'int a;\nvoid f() { std::thread t([] {}); t.join(); }\n'},
     'net/fetch.cpp:2: a thread is made outside core/os_thread'),
    ('a jthread in the registry', {'core/thread_registry.cpp': 'std::jthread t;\n'},
     'core/thread_registry.cpp:1: a thread is made outside'),
    ('std::async', {'files/view.cpp': 'auto f = std::async(std::launch::async, [] {});\n'},
     'files/view.cpp:1: a thread is made outside'),
    ('detach in a header, spaced', {'files/view.hpp': 'void f(Handle& t) { t . detach ( ); }\n'},
     'files/view.hpp:1: a thread is detached outside'),
    ('ids, the core count, this thread',
     {'files/view.cpp': 'std::thread::id a = std::this_thread::get_id();\nunsigned n = std::thread :: hardware_concurrency();\n'},
     None),
    ('the primitive held elsewhere', {'net/fetch.cpp': 'OsThread worker;\n'},
     'net/fetch.cpp:1: an OsThread outside the thread registry'),
    ('the primitive held by the registry and the log writer',
     {'core/thread_registry.cpp': 'OsThread t;\n', 'core/logging.cpp': 'OsThread w;\n'}, None),
    ('the registry started past its door', {'files/view.cpp': 'void f() { (void)thread_registry().start("t", [] {}); }\n'},
     'files/view.cpp:1: the process registry started outside core/named_thread.cpp'),
    ('the door itself, and a registry of its own', {'core/named_thread.cpp': 'auto s = thread_registry().start(n, j);\n',
                                                     'net/loop.cpp': 'auto s = event_threads.start(n, j);\n'}, None),
    ('in comments only', {'files/view.cpp': '// std::thread t; t.detach();\n/* a\n std::async(f); */\n'}, None),
    ('a method of another kind', {'files/view.cpp': 'void f(Control* c) { c->detach(); }\n'}, None),
    # The two threads made by other means, each in its one file.
    ('the blocking pool and the start-up thread where they are made',
     {'net/runtime.cpp': 'boost::asio::thread_pool pool{24};\n',
      'shell/startup_thread.cpp': 'int e = pthread_create(&t, &a, &main_of, nullptr);\n'}, None),
    ('pthread_create elsewhere', {'files/view.cpp': 'void f() { pthread_create (&t, nullptr, run, nullptr); }\n'},
     'files/view.cpp:1: a thread is made with pthread_create outside shell/startup_thread.cpp'),
    ('an Asio pool elsewhere', {'net/fetch.cpp': '#include <boost/asio/thread_pool.hpp>\nboost::asio::thread_pool p{2};\n'},
     'net/fetch.cpp:2: a thread is made with an Asio thread pool outside net/runtime.cpp'),
]

# The path scope's door: name, files of the tree, the fault expected (None: the check passes).
SCOPE_DOOR_CASES = [
    ('the door registers', {'stores/path_scope.cpp': 'void f() { add_allowed_root(p); allow_path_root(x); }\n'}, None),
    ('what was opened, through the door',
     {'creative/ocr.cpp': 'void f() { learn_scope(fd.fd, path, ScopeLesson{}); learn_scope_of(p, l); }\n'}, None),
    ('a folder by name after a read', {'creative/ocr.cpp': 'int a;\nvoid f() { allow_path_root(path); }\n'},
     'creative/ocr.cpp:2: allow_path_root registers a name with the path scope'),
    ('an entry by name, spaced', {'commands/media.cpp': 'void f() { allow_path_entry (text); }\n'},
     'commands/media.cpp:1: allow_path_entry registers a name'),
    ('a descriptor with no name to compare', {'git/patch.cpp': 'void f() { allow_opened_entry(folder->fd); }\n'},
     'git/patch.cpp:1: allow_opened_entry registers a name'),
    ('one file by name, in a header', {'side_browser/save.hpp': 'inline void f() { allow_path_file(p.string()); }\n'},
     'side_browser/save.hpp:1: allow_path_file registers a name'),
    ('the lists reached past the door', {'stores/other.cpp': 'void f() { g_allowed.push_back(p); }\n'},
     'stores/other.cpp:1: g_allowed reaches the path scope\'s lists outside stores/path_scope.cpp'),
    ('in comments only', {'files/view.cpp': '// allow_path_root(p) once did this\n/* allow_path_entry(p); */\n'}, None),
    ('a name that only begins alike', {'files/view.cpp': 'void f() { my_allow_path_root(p); }\n'}, None),
]
# A registration handed on to be called elsewhere counts as its call.
SCOPE_DOOR_CASES += [
    ('a registration by its address', {'creative/ocr.cpp': 'auto reg = &morvet::allow_path_root;\n'},
     'creative/ocr.cpp:1: allow_path_root registers a name'),
    ('a registration bound', {'commands/media.cpp': 'auto reg = std::bind_front(allow_path_file, root);\n'},
     'commands/media.cpp:1: allow_path_file registers a name'),
    ('a registration declared for use', {'git/patch.cpp': 'using ::morvet::allow_path_entry;\n'},
     'git/patch.cpp:1: allow_path_entry registers a name'),
]

# A command joined to a chat's full journal queue, only through its one door: name, files of the tree, the fault.
QUEUE_JOIN_DOOR_CASES = [
    ('the door joins', {'session_manager/turn_journal.cpp': 'void f() { w.submit_joining_last_place(sid, c); }\n'}, None),
    ('the writer defines it', {'session_manager/chat_journal_writer.cpp':
                               'R W::submit_joining_last_place(const S& chat, C c) { return q(chat, c); }\n'}, None),
    ('a turn\'s end past the door', {'session_manager/turn_end_saves.cpp':
                                      'int a;\nvoid f() { tables(m).journal_writers.submit_joining_last_place(\n'
                                      '    sid, [] {}); }\n'},
     'session_manager/turn_end_saves.cpp:2: submit_joining_last_place joins a chat\'s full journal queue past its door'),
    ('a join spaced before its call', {'session_manager/kept_rows.cpp': 'void f() { w.submit_joining_last_place\n  (sid, c); }\n'},
     'session_manager/kept_rows.cpp:1: submit_joining_last_place joins'),
    ('a join handed on', {'session_manager/rewind.cpp': 'auto j = &ChatJournalWriters::submit_joining_last_place;\n'},
     'session_manager/rewind.cpp:1: submit_joining_last_place joins'),
    ('the queue asked for room', {'session_manager/kept_rows.cpp': 'void f() { w.submit_if_room(sid, c); }\n'}, None),
    ('in comments only', {'session_manager/kept_rows.cpp': '// submit_joining_last_place(sid, c) would join here\n'},
     None),
]

# The session manager's ends of agent processes, through their one door: name, files of the tree, the fault.
AGENT_END_DOOR_CASES = [
    ('the door kills', {'session_manager/process_transit.cpp': 'void f() { auto e = c->begin_kill_agent_process(); }\n'},
     None),
    ('an end through the door', {'session_manager/process.cpp': 'void f() { end_agent_process(m, client); }\n'}, None),
    ('a kill in a move', {'session_manager/process.cpp': 'int a;\nvoid f() { client->kill_agent_process(); }\n'},
     'session_manager/process.cpp:2: kill_agent_process ends an agent process past the session manager\'s door'),
    ('a kill whose wait is dropped', {'session_manager/prewarm.cpp': 'auto e = c.begin_kill_agent_process ();\n'},
     'session_manager/prewarm.cpp:1: begin_kill_agent_process ends an agent process'),
    ('a kill handed on', {'session_manager/control.cpp': 'auto k = std::bind(&AcpClient::kill_agent_process, c);\n'},
     'session_manager/control.cpp:1: kill_agent_process ends an agent process'),
    ('in comments only', {'session_manager/control.cpp': '// c->kill_agent_process() once waited here\n'}, None),
    ('another folder\'s own agent', {'account/aux_services.cpp': 'void f() { client->kill_agent_process(); }\n'}, None),
    ('a name that only ends alike', {'session_manager/process.cpp': 'void f() { my_kill_agent_process(); }\n'}, None),
]

# An agent's end spelt as the line-by-line look let through, and the neighbours that stay.
AGENT_END_DOOR_CASES += [
    ('an agent signalled by its pid',
     {'session_manager/prewarm.cpp': 'int a;\nvoid f() {\n  if (auto pid = c->child_pid()) ::kill(*pid,\n      SIGKILL);\n}\n'},
     'session_manager/prewarm.cpp:3: kill signals an agent process past the session manager\'s door'),
    ('an agent signalled through its pidfd', {'session_manager/control.cpp': 'void f() { (void)pidfd_send_signal(pfd, SIGTERM, nullptr, 0); }\n'},
     'session_manager/control.cpp:1: pidfd_send_signal signals an agent process'),
    ("an agent's group signalled, the signal in a constant",
     {'session_manager/process.cpp': 'constexpr int kEnd = SIGKILL;\nvoid f() { ::killpg(group, kEnd); }\n'},
     'session_manager/process.cpp:2: killpg signals an agent process'),
    ('a kill by its system call', {'session_manager/process.cpp': 'long f() { return syscall(SYS_tgkill, pid, pid, SIGKILL); }\n'},
     'session_manager/process.cpp:1: tgkill signals an agent process'),
    ('a kill called over two lines', {'session_manager/control.cpp': 'void f() {\n  client->kill_agent_process\n      ();\n}\n'},
     'session_manager/control.cpp:2: kill_agent_process ends an agent process'),
    ("a kill by a name the file gives it", {'session_manager/control.cpp': '#define END_AGENT kill_agent_process\nvoid f() { c->END_AGENT(); }\n'},
     'session_manager/control.cpp:2: END_AGENT (kill_agent_process) ends an agent process'),
    ("a child's kill taken out and sent", {'session_manager/prewarm.cpp': 'void f() { auto k = p->take_killed_child(); }\n'},
     'session_manager/prewarm.cpp:1: take_killed_child ends an agent process'),
    ('a look whether the agent is there, a kill in a text and a comment, a list named for kills',
     {'session_manager/process.cpp': 'constexpr int kLook = 0;\nbool f() {\n  // ::kill(pid, SIGKILL) ends it\n'
                                     '  log("kill(pid, SIGKILL)");\n  kill_list.push_back(c);\n'
                                     '  return ::kill(pid, 0) == 0 && kill(pid, kLook) == 0;\n}\n'}, None),
    ('the door signals', {'session_manager/process_transit.cpp': 'void f() { ::kill(pid, SIGKILL); }\n'}, None),
]

# The stores' commit door: name, files of the tree, the fault expected.
COMMIT_DOOR_CASES = [
    ('a commit through the door', {'core/store_lock.cpp': 'auto d = commit_in_place(dir, name, change, fill, how);\n'},
     None),
    ('a flush outside the stores', {'files/view.cpp': 'void f() { ::fsync(fd); }\n'}, None),
    ('a member of that name', {'stores/journal.cpp': 'void f() { w.fsync(fd); }\n'}, None),
    ('a flush in the store lock', {'core/store_lock.cpp': 'int a;\nvoid f() { if (::fsync(fd) != 0) g(); }\n'},
     'core/store_lock.cpp:2: fsync writes a store past the commit door'),
    ('a write in place in the journal',
     {'stores/message_journal.cpp': 'void f() { (void)pwrite(fd, p, n, at); }\n'},
     'stores/message_journal.cpp:1: pwrite writes a store past the commit door'),
    ('a reservation in a list store', {'core/store.cpp': 'void f() { ::fallocate(fd, 0, 0, n); }\n'},
     'core/store.cpp:1: fallocate writes a store past the commit door'),
    ('a flush handed on', {'stores/sessions_index.cpp': 'auto s = &::fdatasync;\n'},
     'stores/sessions_index.cpp:1: fdatasync writes a store past the commit door'),
]

# The acts the door keeps, spelt as the line-by-line look let through, and their neighbours that stay.
COMMIT_DOOR_CASES += [
    ('a flush written over two lines',
     {'stores/settings.cpp': 'int a;\nvoid f() {\n  (void)::fsync\n      (fd);\n}\n'},
     'stores/settings.cpp:3: fsync writes a store past the commit door'),
    ('a flush by a name the file gives it', {'stores/projects.cpp': 'auto flush = ::fdatasync;\nint g() { return flush(fd); }\n'},
     'stores/projects.cpp:2: flush (fdatasync) writes a store past the commit door'),
    ('a write at a place lseek chose',
     {'stores/message_journal.cpp': 'void f() {\n  ::lseek(fd, at, SEEK_SET);\n  n = ::write(fd,\n      p, size);\n}\n'},
     'stores/message_journal.cpp:3: a write at a place lseek chose'),
    ('a vector written in place', {'core/store.cpp': 'void f() { (void)pwritev(fd, parts, 2, at); }\n'},
     'core/store.cpp:1: pwritev writes a store past the commit door'),
    ('a file opened to flush each write, its flags in a variable',
     {'stores/sessions_index.cpp': 'int f() {\n  const int how = O_WRONLY | O_DSYNC | O_CLOEXEC;\n  return ::open(p,\n      how);\n}\n'},
     'stores/sessions_index.cpp:3: an open with O_DSYNC flushes a store past the commit door'),
    ('a flush by its system call', {'stores/secrets_file.cpp': 'long f() { return syscall(SYS_fdatasync, fd); }\n'},
     'stores/secrets_file.cpp:1: fdatasync writes a store past the commit door'),
    ('the whole disk flushed', {'core/store_lock.cpp': 'void f() { ::sync(); }\n'},
     'core/store_lock.cpp:1: sync flushes every file past the commit door'),
    ('comments and texts naming the acts, a plain write and a read at a place, a member sync',
     {'stores/message_journal.cpp': '// ::fsync(fd) once flushed here; so did lseek(fd, 0, SEEK_END) then write(fd, p, n)\n'
                                    'void f() {\n  log("fsync(fd) and O_SYNC are the door\'s");\n  n = ::write(out, p, size);\n'
                                    '  ::lseek(in, 0, SEEK_SET);\n  n = ::read(in, b, sizeof b);\n  lock->sync();\n'
                                    '  const int how = O_RDONLY | O_CLOEXEC;\n  int fd = ::open(p, how);\n}\n'}, None),
]

# The notes a start reads back, through their one door: name, files of the tree, the fault expected.
NOTE_DOOR_CASES = [
    ('a note through the door', {'remote_im/taken_notes.cpp': 'void f() { auto n = read_own_note(file_, 64); }\n'},
     None),
    ('a folder opened to list', {'stores/chat_delete.cpp': 'int f() { return ::open(p, O_RDONLY | O_DIRECTORY); }\n'},
     None),
    ('a whole-file read elsewhere', {'files/view.cpp': 'void f() { auto t = read_whole_file(p); }\n'}, None),
    ('a whole-file read of a note', {'remote_im/taken_notes.cpp': 'int a;\nvoid f() { auto t = read_whole_file(file_); }\n'},
     'remote_im/taken_notes.cpp:2: read_whole_file reads past the notes\' door'),
    ('a blocking open of the mark',
     {'core/dead_temporaries.cpp': 'int f() { return ::openat(d, kMarkFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }\n'},
     'core/dead_temporaries.cpp:1: an open for reading that may block'),
    ('a stream', {'stores/chat_delete.cpp': 'void f() { std::ifstream in(p); }\n'},
     'stores/chat_delete.cpp:1: ifstream reads past the notes\' door'),
    ('a size by name', {'remote_im/recent_ids_file.cpp': 'void f() { auto n = std::filesystem::file_size(f, ec); }\n'},
     'remote_im/recent_ids_file.cpp:1: file_size reads past the notes\' door'),
    ('a read by its address', {'remote_im/taken_notes.cpp': 'auto r = &morvet::read_whole_fd;\n'},
     'remote_im/taken_notes.cpp:1: read_whole_fd reads past the notes\' door'),
    ('in comments only', {'core/dead_temporaries.cpp': '// read_whole_file(p) once did this\n'}, None),
    ('an append opened as the door opens',
     {'remote_im/recent_ids_file.cpp': 'int f() {\n  return ::open(j, O_RDWR | O_APPEND | O_NOFOLLOW |\n'
                                       '                O_NONBLOCK, 0600);\n}\n'}, None),
    ('a read-write append that may block',
     {'remote_im/recent_ids_file.cpp': 'int f() { return ::open(j, O_RDWR | O_APPEND | O_NOFOLLOW, 0600); }\n'},
     'remote_im/recent_ids_file.cpp:1: an open for reading that may block'),
]

# The whole-file door: name, files of the tree, the fault expected (None: passes).
WHOLE_READ_CASES = [
    ('a read through the door', {'stores/settings.cpp': 'void f() { auto t = read_whole_file(p, kSettingsFileCap); }\n'},
     None),
    ('the door\'s own loop', {'core/whole_file.cpp': 'void f() {\n  n = ::read(fd, b, 9);\n  s.append(b, n);\n}\n'},
     None),
    ('a stream poured through its iterator',
     {'stores/settings.cpp': 'int a;\nvoid f() { s.assign(std::istreambuf_iterator<char>(in), {}); }\n'},
     'stores/settings.cpp:2: a stream read to its end'),
    ('a stream poured through rdbuf', {'mirror/http.cpp': 'void f() { ss << in.rdbuf(); }\n'},
     'mirror/http.cpp:1: a stream read to its end'),
    ('an fopen and fread loop',
     {'providers/config_file.cpp': 'void f() {\n  FILE* f = std::fopen(p, "rbe");\n  while ((n = std::fread(b, 1, 9, f)) > 0) s.append(b, n);\n}\n'},
     'providers/config_file.cpp:3: an fread loop past the door'),
    ('a pipe read with fread', {'files/view.cpp': 'void f() {\n  FILE* p = ::popen(c, "r");\n  n = std::fread(b, 1, 9, p);\n}\n'},
     None),
    ('a read-to-the-end loop on an opened path',
     {'core/descendants.cpp': 'void f() {\n  int fd = ::open(p, O_RDONLY | O_CLOEXEC);\n  for (;;) {\n'
                              '    n = ::read(fd, b, sizeof b);\n    if (n <= 0) break;\n    out.append(b, n);\n  }\n}\n'},
     'core/descendants.cpp:4: a read-to-the-end loop past the door'),
    ('a socket read to its end', {'platform/bridge.cpp': 'void f() {\n  n = ::read(sock, b, 9);\n  out.append(b, n);\n}\n'},
     None),
    ('a folder opened beside a read', {'files/tree.cpp': 'void f() {\n  d = ::open(p, O_RDONLY | O_DIRECTORY);\n'
                                                         '  n = ::read(sock, b, 9);\n  out.append(b, n);\n}\n'},
     None),
    ('in tests too', {'shell/x_test.cpp': 'void f() { std::string t((std::istreambuf_iterator<char>(s)), {}); }\n'},
     'shell/x_test.cpp:1: a stream read to its end'),
    ('in comments only', {'stores/settings.cpp': '// ss << in.rdbuf() once did this\n'}, None),
]

# Whole reads spelt as a line-by-line look let through, names read through the file's own, and the
# neighbours that stay.
WHOLE_READ_CASES += [
    ('a file stream read whole by getline',
     {'mirror/tunnel_test.cpp': 'auto f() {\n  std::ifstream in(p);\n  for (std::string l; std::getline(in, l);)\n'
                                '    out.push_back(l);\n}\n'},
     'mirror/tunnel_test.cpp:3: a file stream read whole by lines'),
    ('a stream made in place poured over two lines', {'stores/settings.cpp': 'void f() {\n  ss <<\n      std::ifstream(p).rdbuf();\n}\n'},
     'stores/settings.cpp:2: a stream read to its end'),
    ('a read loop unqualified, its open\'s flags in a variable, its bytes inserted',
     {'core/descendants.cpp': 'void f() {\n  const int how = O_CLOEXEC | O_NOFOLLOW;\n  ScopedFd fd(::open(p, how));\n'
                              '  while ((n = read(fd.fd, b, sizeof b)) > 0) out.insert(out.end(), b, b + n);\n}\n'},
     'core/descendants.cpp:4: a read-to-the-end loop past the door'),
    ('a file mapped whole', {'files/preview.cpp': 'int a;\nvoid* m = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);\n'},
     'files/preview.cpp:2: a file mapped whole past the door'),
    ('a file stream read whole by its size',
     {'bench/x.cpp': 'void f() {\n  std::ifstream in(p, std::ios::binary);\n  in.seekg(0, std::ios::end);\n'
                     '  s.resize(in.tellg());\n  in.seekg(0);\n  in.read(s.data(), s.size());\n}\n'},
     'bench/x.cpp:6: a file stream read whole by its size'),
    ('a file stream poured by an iterator', {'shell/x_test.cpp': 'std::ifstream in(p);\nstd::vector<char> v(std::istream_iterator<char>(in), {});\n'},
     'shell/x_test.cpp:2: a stream read to its end'),
    ('a text stream and a file stream read line by line, a pipe read to its end, one byte looked at, other mappings, '
     'a descriptor read in blocks, a method named open',
     {'files/view.cpp': 'Status View::open(const std::string& label) { return {}; }\nvoid f() {\n'
                        '  std::istringstream text(t);\n  for (std::string l; std::getline(text, l);) out.push_back(l);\n'
                        '  std::ifstream in(p);\n  for (std::string l; std::getline(in, l);) n += l.size();\n'
                        '  int fd = ::open(p, O_RDWR | O_CLOEXEC);\n  (void)::pread(fd, &last, 1, end - 1);\n  parted.append(lines);\n'
                        '  const int pipe_fd = ends[0];\n  while ((n = ::read(pipe_fd, b, sizeof b)) > 0) out.append(b, n);\n'
                        '  void* a = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);\n'
                        '  void* w = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);\n'
                        '  FILE* file = ::fdopen(opened.fd, "rb");\n  n = std::fread(b, 1, sizeof b, file);\n'
                        '  log("ss << in.rdbuf()"); // std::getline(in, l) then out.push_back(l)\n}\n'}, None),
]

# A file stream opened for reading, judged in the library's folder (src) alone: name, files below src/, the
# fault expected (None: passes).
LIBRARY_STREAM_CASES = [
    ('a head read through an ifstream',
     {'mcp/skill_list.cpp': '#include <fstream>\nvoid f() {\n  std::ifstream in(file, std::ios::binary);\n}\n'},
     "mcp/skill_list.cpp:3: a file stream opened for reading, which waits at a FIFO's open"),
    ('a stream opened later', {'files/search.cpp': 'void f() {\n  std::ifstream in;\n  in.open(p);\n}\n'},
     'files/search.cpp:2: a file stream opened'),
    ('a stream by its template', {'git/blob.cpp': 'std::basic_ifstream<char> in(p);\n'},
     'git/blob.cpp:1: a file stream opened'),
    ('a read-write stream', {'files/search.cpp': 'void f() { std::fstream io(p, std::ios::in); }\n'},
     'files/search.cpp:1: a file stream opened'),
    ('a written stream, an include, a comment, the head door',
     {'files/search.cpp': '#include <fstream>\n// std::ifstream once\nvoid f() {\n  std::ofstream out(p);\n'
                          '  auto h = read_file_head(p, 64, how);\n}\n'}, None),
    ('a listed unit', {'mcp/oauth_flow.cpp': 'void f() { std::ifstream in("/dev/urandom"); }\n'}, None),
]
LIBRARY_STREAM_CASES += [
    ('an open for reading only', {'stores/journal.cpp': 'void f() {\n  int fd = ::openat(d, n, O_RDONLY | O_CLOEXEC);\n}\n'},
     "stores/journal.cpp:2: a file opened for reading that waits at a FIFO's open"),
    ('its flags in a constant',
     {'stores/journal.cpp': 'constexpr int kHow = O_RDONLY | O_NOFOLLOW;\nvoid f() {\n  ScopedFd fd(open(p.c_str(),\n'
                            '                   kHow));\n}\n'},
     'stores/journal.cpp:3: a file opened for reading'),
    ('opens that never wait',
     {'stores/journal.cpp': 'void f() {\n  ::openat(d, n, O_RDONLY | O_NONBLOCK);\n  ::open(p, O_RDONLY | O_DIRECTORY);\n'
                            '  ::open(p, O_PATH);\n  ::openat(d, n, O_RDWR | O_CREAT, 0600);\n  ::open(p, O_WRONLY);\n'
                            '  ::openat(d, n, how.flags);\n  host.open(p, O_RDONLY);\n}\n'}, None),
    ('a listed unit', {'core/proc_entries.cpp': 'void f() { ::openat(proc, n, O_RDONLY | O_CLOEXEC); }\n'}, None),
    ('a wide stream', {'files/search.cpp': 'int a;\nvoid f() {\n  std::wifstream in(p);\n}\n'}, 'files/search.cpp:3: a file stream opened'),
    ('a file buffer', {'git/blob.cpp': 'void f() {\n  std::filebuf fb;\n  fb.open(p, std::ios::in);\n}\n'}, 'git/blob.cpp:2: a file stream opened'),
]

# The spellings a line-by-line look passed, and their neighbours that stay: the other streams, flags kept in
# a variable, an open over two lines, a unit reading through the door that the list does not name, a
# listed unit gone.
NOTE_UNITS_AS_THEY_ARE = {'core/own_notes.cpp': 'OwnNote read_own_note(int d, const fs::path& n, size_t c) {}\n',
                          'stores/chat_delete.cpp': 'constexpr std::string_view kNoteEnd = ".deleting";\n',
                          'core/dead_temporaries.cpp': 'constexpr const char* kFolder = "temporaries";\n',
                          'remote_im/taken_notes.cpp': 'int a;\n',
                          'remote_im/recent_ids_file.cpp': 'auto t = dir / "taken-messages.json";\nauto s = t.string() + ".settled";\n'
                                                           'auto d = dir / "recent-deliveries.json";\n'}
NOTE_DOOR_CASES += [
    ('a read-write stream', {'stores/chat_delete.cpp': 'void f() { std::fstream io(p, std::ios::in); }\n'},
     'stores/chat_delete.cpp:1: fstream reads past the notes\' door'),
    ('a stream by its template', {'remote_im/taken_notes.cpp': 'int a;\nstd::basic_ifstream<char> in(p);\n'},
     'remote_im/taken_notes.cpp:2: basic_ifstream reads past the notes\' door'),
    ('open flags kept in a variable',
     {'core/dead_temporaries.cpp': 'int f() {\n  const int flags = O_NOFOLLOW | O_CLOEXEC;\n  return ::openat(d, kMarkFile, flags);\n}\n'},
     'core/dead_temporaries.cpp:3: an open for reading that may block'),
    ('an open over two lines',
     {'remote_im/recent_ids_file.cpp': 'int f() {\n  return ::openat(d, kIds,\n                  O_RDONLY | O_NOFOLLOW);\n}\n'},
     'remote_im/recent_ids_file.cpp:2: an open for reading that may block'),
    ('flags the check cannot see', {'stores/chat_delete.cpp': 'int f(int how) { return ::open(p, how); }\n'},
     'stores/chat_delete.cpp:1: an open for reading that may block'),
    ('a unit the list does not name, reading a note through the door and one past it',
     {'remote_im/picked_notes.cpp': 'auto n = read_own_note(d, kPicked, 64);\nauto t = read_whole_file(p);\n'},
     'remote_im/picked_notes.cpp:2: read_whole_file reads past the notes\' door'),
    ('writes and folders through flags in variables, a written stream, a member open',
     {'core/dead_temporaries.cpp': 'void f() {\n  int flags = O_WRONLY | O_CREAT;\n  int fd = ::open(p, flags, 0600);\n'
                                   '  int dir_flags = O_RDONLY;\n  dir_flags |= O_DIRECTORY;\n  int d = ::openat(a, b,\n'
                                   '      dir_flags);\n  std::ofstream out(q);\n  file.open(q);\n}\n'}, None),
    ('the listed units, and the door', NOTE_UNITS_AS_THEY_ARE, None),
    ('a listed unit gone', {**NOTE_UNITS_AS_THEY_ARE, 'remote_im/taken_notes.cpp': None},
     'remote_im/taken_notes.cpp: a unit NOTE_UNITS names is gone'),
]
# The notes found by their names in any unit (NOTE_NAMES), written there or kept in a constant any unit
# sets, and the neighbours that stay.
NOTE_DOOR_CASES += [
    ('the settled list read whole by a unit the list does not name',
     {'remote_im/doctor_view.cpp': 'int a;\nauto t = read_whole_file(remote_im_dir() / "taken-messages.json.settled", 1 << 20);\n'},
     'remote_im/doctor_view.cpp:2: read_whole_file reads past the notes\' door'),
    ("the delivery ids' name kept in a header's constant, read in another folder",
     {'remote_im/note_names.hpp': 'inline constexpr char kDeliveries[] = "recent-deliveries.json";\n',
      'doctor/bundle_notes.cpp': 'void f() {\n  auto t = read_whole_file(\n      dir / kDeliveries, 1 << 20);\n}\n'},
     'doctor/bundle_notes.cpp:2: read_whole_file reads past the notes\' door'),
    ('the delivery journal opened as a stream', {'remote_im/outbound.cpp': 'void f() { std::ifstream in(dir / "recent-deliveries.json.log"); }\n'},
     'remote_im/outbound.cpp:1: ifstream reads past the notes\' door'),
    ("a delete's note by its ending, opened by hand",
     {'stores/sessions_index.cpp': 'int f() {\n  return ::open((sessions / (id + ".deleting")).c_str(), O_RDONLY | O_CLOEXEC);\n}\n'},
     'stores/sessions_index.cpp:2: an open for reading that may block'),
    ("notes named in log texts and comments, names that only begin alike, another file read whole",
     {'remote_im/outbound.cpp': '// read_whole_file(dir / "taken-messages.json")\nvoid f() {\n'
                                '  log("remote_im: taken-messages.json unreadable");\n  auto j = dir / "taken-messages.jsonl";\n'
                                '  auto t = read_whole_file(dir / "channels.json", 1 << 20);\n  auto u = "undeleting";\n}\n'}, None),
    ('a listed note name no unit names', {**NOTE_UNITS_AS_THEY_ARE, 'core/dead_temporaries.cpp': 'int a;\n'},
     'temporaries: a note name NOTE_NAMES lists is named by no unit'),
]

# The one door of a child's start: name, files of the tree, the fault expected (None: passes).
CHILD_START_CASES = [
    ('the door starts', {'core/child_start.cpp': 'int f() { return ::clone(child_main, top, flags, &a); }\n'}, None),
    ('a plan through the door', {'terminal/pty_host.cpp': 'void f() { auto pid = start_child(plan); }\n'}, None),
    ('a fork and exec of its own', {'terminal/pty_host.cpp': 'void f() {\n  pid = ::fork();\n}\n'},
     'terminal/pty_host.cpp:2: fork starts a child past its door'),
    ('posix_spawn past the door', {'platform/host.cpp': 'void f() { rc = posix_spawn(&pid, p, &fa, &a, v, e); }\n'},
     'platform/host.cpp:1: posix_spawn starts a child past its door'),
    ('a path search spawn, spaced', {'shell/setup.cpp': 'void f() { rc = posix_spawnp (&pid, v[0], &fa, 0, v, e); }\n'},
     'shell/setup.cpp:1: posix_spawnp starts a child past its door'),
    ('an exec in a header', {'files/open.hpp': 'inline void f() { ::execvpe(a[0], a, e); }\n'},
     'files/open.hpp:1: execvpe starts a child past its door'),
    ('a shell line', {'git/run.cpp': 'void f() { std::system(line.c_str()); }\n'},
     'git/run.cpp:1: system starts a child past its door'),
    ('in comments only', {'files/view.cpp': '// fork() once did this\n/* posix_spawn(&pid); */\n'}, None),
    ('names that only end alike, and members', {'files/view.cpp': 'void f() { set_fork(x); t.system(); p->clone(); }\n'},
     None),
]

# The system's other spellings of a start past the door (scripts/child_starts.py, the list both child
# checks share).
CHILD_START_CASES += [
    ('execveat past the door', {'platform/host.cpp': 'void f() { execveat(dir, "", argv, envp, AT_EMPTY_PATH); }\n'},
     'platform/host.cpp:1: execveat starts a child past its door'),
    ('an exec taken by its address', {'shell/setup.cpp': 'int a;\nauto run = &::execvp;\n'},
     'shell/setup.cpp:2: execvp starts a child past its door'),
    ('an exec handed to invoke', {'git/run.cpp': 'void f() { std::invoke(execv, path, argv); }\n'},
     'git/run.cpp:1: execv starts a child past its door'),
    ('clone3 by its number', {'terminal/pty_host.cpp': 'long f() { return syscall(SYS_clone3, &args, sizeof args); }\n'},
     'terminal/pty_host.cpp:1: clone3 starts a child past its door'),
    ('glib\'s spawn', {'creative/thumbs.cpp': 'void f() { g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &e); }\n'},
     'creative/thumbs.cpp:1: g_spawn_async starts a child past its door'),
    ('a namespace named like a start, another system call',
     {'net/file_send.cpp': 'using boost::system::error_code;\nvoid f() { boost::system::error_code ec; syscall(SYS_gettid); }\n'},
     None),
]

# The spellings a line-by-line look passed: libc's other forks and spawns, a system call by its number, a
# statement over two lines, a start under a name the file gives it; and names alike that must stay.
CHILD_START_CASES += [(f'{call} past the door', {'terminal/pty_host.cpp': f'int a;\nvoid f() {{ {code}; }}\n'},
                       f'terminal/pty_host.cpp:2: {call} starts a child past its door')
                      for call, code in (('forkpty', 'pid = forkpty(&master, nullptr, nullptr, &ws)'),
                                         ('pidfd_spawnp', 'rc = ::pidfd_spawnp(&pidfd, "zivo", &fa, &at, argv, env)'),
                                         ('syscall(435)', 'long r = syscall(435, &args, sizeof args)'),
                                         ('daemon', 'if (daemon(0, 0) != 0) return'),
                                         ('_Fork', 'pid_t p = _Fork()'))]
CHILD_START_CASES += [
    ('clone3 by its name over two lines',
     {'terminal/pty_host.cpp': 'long f() {\n  return syscall(\n      SYS_clone3, &args, sizeof args);\n}\n'},
     'terminal/pty_host.cpp:2: clone3 starts a child past its door'),
    ('a fork over two lines', {'platform/host.cpp': 'void f() {\n  pid = ::fork\n      ();\n}\n'},
     'platform/host.cpp:2: fork starts a child past its door'),
    ('a start under a macro of the file', {'shell/setup.cpp': '#define START_CHILD fork\nvoid f() { pid = START_CHILD(); }\n'},
     'shell/setup.cpp:2: START_CHILD (fork) starts a child past its door'),
    ('a start kept in a variable', {'git/run.cpp': 'auto start = ::forkpty;\nvoid f() { pid = start(&m, 0, 0, 0); }\n'},
     'git/run.cpp:2: start (forkpty) starts a child past its door'),
    ('a member, a flag and a text named daemon, a system call by its name',
     {'net/serve.cpp': 'void f(Opts& o) {\n  o.daemon(true);\n  bool daemon = o.detach;\n  log("daemon(0, 0) failed");\n'
                       '  syscall(SYS_getrandom, b, n, 0);\n}\n'}, None),
]

# The session manager's door for chat rows: name, files of the tree, the fault expected (None: passes).
TURN_ROW_CASES = [
    ('a tool step upserted past the door', {'session_manager/events_tools.cpp': 'void f() { upsert_session_message(sid, row); }\n'},
     'session_manager/events_tools.cpp:1: upsert_session_message writes a chat row past'),
    ('a row changed in place past the door', {'session_manager/host_image_step.cpp': 'void f() {\n  update_messages(sid, edit);\n}\n'},
     'session_manager/host_image_step.cpp:2: update_messages writes a chat row past'),
    ('the store reached directly', {'session_manager/interjections.hpp': 'inline void f() { upsert_message(sid, row); }\n'},
     'session_manager/interjections.hpp:1: upsert_message writes a chat row past'),
    ('the door itself', {'session_manager/turn_journal.cpp': 'void f() { upsert_growing_message(sid, row, mark, true); }\n'}, None),
    ('another folder', {'remote_im/app_sessions.cpp': 'void f() { upsert_message(sid, row); }\n'}, None),
    ('a whole rewrite, and comments', {'session_manager/rewind.cpp': '// upsert_message(sid, row) once\nvoid f() { save_messages(sid, rows); }\n'}, None),
]

# Paths into a chat's folder: name, files of the tree, the fault expected (None: passes).
SESSION_WRITE_CASES = [
    ('a file written beside the journal', {'session_manager/titles.cpp': 'void f() { write(*session_dir(id) / "t.json"); }\n'},
     'session_manager/titles.cpp:1: session_dir builds a path into a chat\'s folder past its door'),
    ('the same, qualified', {'commands/session_media.cpp': 'void f() {\n  auto d = morvet::session_dir (id);\n}\n'},
     'commands/session_media.cpp:2: session_dir builds a path'),
    ('a file that admits its writes', {'session_manager/plan_chrome.cpp': 'void f() { auto d = session_dir(id); }\n'}, None),
    ('the agent CLI\'s own folders, and comments',
     {'cli_sessions/import.cpp': '// session_dir(id) once\nvoid f() { find_cli_session_dir(a, b, c); check_cli_session_dir(a, b, c); }\n'},
     None),
]
# A chat's folder built in other spellings.
SESSION_WRITE_CASES += [
    ('session_dir from the global namespace', {'commands/session_media.cpp': 'auto d = ::morvet::session_dir(id);\n'},
     'commands/session_media.cpp:1: session_dir builds a path'),
    ('session_dir by its address', {'session_manager/titles.cpp': 'auto dir_of = &morvet::session_dir;\n'},
     'session_manager/titles.cpp:1: session_dir builds a path'),
    ('the home joined with sessions', {'session_manager/titles.cpp': 'auto d = app_home_dir() / "sessions" / id;\n'},
     'session_manager/titles.cpp:1: the application home joined with "sessions"'),
    ('the home made sure of, then joined', {'commands/session_media.cpp': 'auto d = (*ensure_app_home()) / "sessions" / id;\n'},
     'commands/session_media.cpp:1: the application home joined with "sessions"'),
    ('the home held in a variable',
     {'session_manager/titles.cpp': 'const fs::path home = app_home_dir();\nauto d = home / "sessions" / id;\n'},
     'session_manager/titles.cpp:2: the application home joined with "sessions"'),
    ('a path\'s text formatted', {'doctor/bundle.cpp': 'auto d = fmt::format("{}/sessions/{}", home, id);\n'},
     'doctor/bundle.cpp:1: a path\'s text builds a chat\'s folder'),
    ('a path\'s text joined', {'files/view.cpp': 'auto d = path_text(home) + "/sessions";\n'},
     'files/view.cpp:1: a path\'s text builds a chat\'s folder'),
    ('a relative text', {'files/view.cpp': 'auto d = root / ("sessions/" + id);\n'},
     'files/view.cpp:1: a path\'s text builds a chat\'s folder'),
    ('session_dir declared for use', {'session_manager/titles.cpp': 'using morvet::session_dir;\n'},
     'session_manager/titles.cpp:1: session_dir builds a path'),
    ('session_dir invoked', {'session_manager/titles.cpp': 'auto d = std::invoke(session_dir, id);\n'},
     'session_manager/titles.cpp:1: session_dir builds a path'),
    ('the journal\'s folder', {'session_manager/titles.cpp': 'auto d = messages_path(id)->parent_path() / "t.json";\n'},
     'session_manager/titles.cpp:1: the journal\'s path turned into a chat\'s folder'),
    ('the agent\'s session folders, a sentence naming the place, a reference named alike, a read',
     {'cli_sessions/store.cpp': 'const fs::path home = agent_home_dir(mode);\nauto r = home / "sessions";\n'
                                'bool admitted(const fs::path& session_dir);\n',
      'account/billing.cpp': 'auto a = app_home_dir() / "agent-home" / "sessions";\nauto c = cli_home_dir() / "sessions";\n'
                             'auto g = agent_home_dir(mode) / "sessions";\nauto t = "~/.codex/sessions/";\n',
      'session_manager/prior_context.cpp': 'auto h = "read `{0}/sessions/<id>/messages.json` first";\n',
      'stores/journal_reply.cpp': '#include "cli_sessions/x.hpp"\nauto p = messages_path(id);\nJson j{{"sessions", 1}};\n'},
     None),
]

# A chat's delete past its door: name, files of src/, files of tests/, the fault expected (None: passes).
DELETE_DOOR_CASES = [
    ('a feature deleting through the stores\' half',
     {'automations/runner.cpp': 'void f() { (void)delete_chat_stores(id, bound); }\n'}, {},
     'automations/runner.cpp:1: delete_chat_stores reaches the stores\' half'),
    ('the same, qualified and spaced', {'commands/sessions.cpp': 'void f() {\n  morvet::delete_chat_stores (id, b);\n}\n'},
     {}, 'commands/sessions.cpp:2: delete_chat_stores reaches'),
    ('its header included elsewhere', {'cli_sessions/import.cpp': '#include "stores/chat_delete.hpp"\n'}, {},
     'cli_sessions/import.cpp:1: #include "stores/chat_delete.hpp" reaches'),
    ('the same, spaced and bracketed', {'automations/runner.cpp': '#  include <stores/chat_delete.hpp>\n'}, {},
     'automations/runner.cpp:1: #  include <stores/chat_delete.hpp> reaches'),
    ('the start\'s finishing past the door', {'shell/lib.cpp': 'void f() { finish_noted_chat_deletes(); }\n'}, {},
     'shell/lib.cpp:1: finish_noted_chat_deletes reaches'),
    ('a test of another folder', {}, {'session_manager/delete_test.cpp': 'void f() { delete_chat_stores(id, b); }\n'},
     'session_manager/delete_test.cpp:1: delete_chat_stores reaches'),
    ('the door, the half and the half\'s own tests',
     {'session_manager/delete.cpp': '#include "stores/chat_delete.hpp"\nvoid f() { delete_chat_stores(id, b); }\n',
      'stores/chat_delete.cpp': '#include "stores/chat_delete.hpp"\nStatus delete_chat_stores(std::string_view id) {}\n'},
     {'stores/chat_delete_test.cpp': '#include "stores/chat_delete.hpp"\nvoid f() { finish_noted_chat_deletes(); }\n'},
     None),
    ('comments and longer names', {'automations/runner.cpp': '// delete_chat_stores(id) once\nvoid f() { my_delete_chat_stores_x(); }\n'},
     {}, None),
]
# A chat's record taken out of the index by hand, past the stores' half.
ERASED_BY_HAND = ('void f() {\n  (void)update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {\n'
                  '    std::erase_if(records, [&](const SessionMeta& m) { return m.id == id; });\n    return true;\n  });\n}\n')
DELETE_DOOR_CASES += [
    ('a record erased by hand in an index edit', {'commands/sessions.cpp': ERASED_BY_HAND}, {},
     'commands/sessions.cpp:3: a record erased in an edit of update_sessions_index'),
    ('the same on one line, by a member erase',
     {'automations/runner.cpp': 'auto s = update_sessions_index([&](auto& rs) { rs.erase(rs.begin()); return true; });\n'}, {},
     'automations/runner.cpp:1: a record erased in an edit of update_sessions_index'),
    ('the whole index written over', {'cli_sessions/import.cpp': 'int a;\nauto s = save_sessions_index(kept);\n'}, {},
     'cli_sessions/import.cpp:2: save_sessions_index writes the whole index'),
    ('an edit that changes a record, an erase after it, the half, and a test\'s setup',
     {'commands/session_meta.cpp': 'auto s = update_sessions_index([&](auto& rs) {\n  for (auto& r : rs) r.title = t;\n'
                                   '  return true;\n});\nnames.erase(names.begin());\n',
      'stores/chat_delete.cpp': ERASED_BY_HAND},
     {'session_manager/turns_test.cpp': ERASED_BY_HAND}, None),
]

# An erasing edit named before its call, and the records written over by assignment; beside them an edit
# named before its call that changes a record, and an assignment to one record.
NAMED_DROP = ('void f() {\n  auto drop = [&](std::vector<SessionMeta>& rs) -> Result<bool> {\n'
              '    std::erase_if(rs, [&](const SessionMeta& m) { return m.id == id; });\n    return true;\n  };\n'
              '  (void)update_sessions_index(drop, options);\n}\n')
DELETE_DOOR_CASES += [
    ('an erasing edit named before the call', {'commands/sessions.cpp': NAMED_DROP}, {},
     'commands/sessions.cpp:6: a record erased in an edit of update_sessions_index (drop, line 3)'),
    ('an erasing function of the file handed on',
     {'automations/runner.cpp': 'static Result<bool> drop_record(std::vector<SessionMeta>& rs) {\n  rs.pop_back();\n'
                                '  return true;\n}\nvoid f() { (void)update_sessions_index(&drop_record); }\n'}, {},
     'automations/runner.cpp:5: a record erased in an edit of update_sessions_index (drop_record, line 2)'),
    ('the records written over by assignment',
     {'cli_sessions/import.cpp': 'int a;\nauto s = update_sessions_index([&](auto& records) {\n  records =\n      kept;\n'
                                 '  return true;\n});\n'}, {},
     'cli_sessions/import.cpp:3: the records rewritten by assignment in an edit of update_sessions_index'),
    ('the records written over, named before the call',
     {'commands/sessions.cpp': 'void f() {\n  auto keep = [&](std::vector<SessionMeta>& rs) { rs = kept; return true; };\n'
                               '  (void)update_sessions_index(std::move(keep));\n}\n'}, {},
     'commands/sessions.cpp:3: the records rewritten by assignment in an edit of update_sessions_index (keep, line 2)'),
    ('a named edit that changes a record, one record assigned, a comparison',
     {'commands/session_meta.cpp': 'void f() {\n  auto rename = [&](std::vector<SessionMeta>& rs) {\n'
                                   '    for (auto& r : rs) if (r.id == id) r = renamed;\n    return rs == rs;\n  };\n'
                                   '  (void)update_sessions_index(rename);\n}\n'}, {}, None),
]

# Ports handed on by number in the tests: name, files of the tree, the fault expected (None: passes).
TEST_PORT_CASES = [
    ('a listener closed for its number',
     {'shell/bridge_test.cpp': 'void f() {\n  int port = 0;\n  ::close(test::listen_on_loopback(port));\n}\n'},
     'shell/bridge_test.cpp:3: a listener closed to hand its port on'),
    ('the same, unqualified', {'net/x_test.cpp': 'void f() { close( listen_on_loopback(p)); }\n'},
     'net/x_test.cpp:1: a listener closed to hand its port on'),
    ('an acceptor gone with its function',
     {'mirror/binary_test.cpp': 'uint16_t free_port() {\n  tcp::acceptor a(ioc, {addr, 0});\n  return a.local_endpoint().port();\n}\n'},
     'mirror/binary_test.cpp:3: the port of an acceptor gone with the function'),
    ('a listener held while its port is used', {'net/y_test.cpp': 'void f() { ScopedFd l(test::listen_on_loopback(port)); }\n'}, None),
    ('a server\'s own acceptor', {'support/ws.hpp': 'int port() const { return acceptor_.local_endpoint().port(); }\n'}, None),
    ('in comments only', {'net/z_test.cpp': '// ::close(test::listen_on_loopback(port)) once did this\n'}, None),
]

# The session tables' locks, each owned by its tier: name, files of the tree, the fault expected (None: passes).
TIERS = ('class LiveTier {\n public:\n  template <class Fn>\n  decltype(auto) with(Fn&& fn) {\n'
         '    std::lock_guard<std::mutex> g(mu_);\n    return fn(state_);\n  }\n\n private:\n  std::mutex mu_;\n'
         '  std::optional<SessionEntry> state_;\n};\n')
TABLE_LOCK_CASES = [
    ('the tiers take their own locks', {'session_manager/tables.hpp': TIERS}, None),
    ('a tier reached through with()',
     {'session_manager/turn.cpp': 'void f() { tables(m).live.with([&](auto& slot) { slot.reset(); }); }\n'}, None),
    ('a lock of the file\'s own', {'session_manager/session_core.cpp': 'void f() { std::lock_guard<std::mutex> g(app_mu_); }\n'},
     None),
    ('the live slot\'s mutex locked past its tier',
     {'session_manager/connect.cpp': 'int a;\nvoid f() { std::lock_guard<std::mutex> g(tables(m).live.mu); }\n'},
     'session_manager/connect.cpp:2: a session table\'s lock is taken outside session_manager/tables.hpp'),
    ('a unique lock through the core\'s tables, in a test',
     {'session_manager/flow_test.cpp': 'void f() { std::unique_lock lk(tables(*m).background.mutex()); }\n'},
     'session_manager/flow_test.cpp:1: a session table\'s lock is taken outside'),
    ('two tiers locked at once', {'session_manager/process.cpp': 'void f() { std::scoped_lock both(tables_->a, tables_->b); }\n'},
     'session_manager/process.cpp:1: a session table\'s lock is taken outside'),
    ('a lock call', {'session_manager/events.cpp': 'void f() { tables(m).parked.mu.lock(); }\n'},
     'session_manager/events.cpp:1: a session table\'s lock is taken outside'),
    ('a raw mutex named through a reference', {'session_manager/idle_recycle.cpp': 'void f() { auto& mu = t.parked_mu; }\n'},
     'session_manager/idle_recycle.cpp:1: parked_mu names a session table\'s mutex'),
    ('a public mutex beside the tiers',
     {'session_manager/tables.hpp': TIERS + 'class SessionTables {\n public:\n  std::mutex prewarm_lock;\n};\n'},
     'session_manager/tables.hpp:15: a mutex in a public section'),
    ('a tier that hands out its mutex',
     {'session_manager/tables.hpp': 'class ParkedTier {\n public:\n  std::mutex& mutex() { return mu_; }\n\n private:\n'
                                    '  std::mutex mu_;\n};\n'},
     'session_manager/tables.hpp:3: a mutex in a public section'),
    ('a mutex in a struct of the tables', {'session_manager/tables.hpp': 'struct Slot {\n  std::mutex mu;\n};\n'},
     'session_manager/tables.hpp:2: a mutex in a public section'),
    ('in comments only', {'session_manager/watchdog.cpp': '// std::lock_guard<std::mutex> g(tables(m).live_mu);\n'}, None),
    ('the pending requests lock themselves',
     {'acp/pending_requests.cpp': 'void PendingRequests::insert() { std::lock_guard<std::mutex> g(mu_); }\n'}, None),
    ('the pending requests through their operations',
     {'acp/reader.cpp': 'void f() { auto taken = pending_.take_all(); std::string pending; pending.clear(); }\n'}, None),
    ('the pending lock taken by the reader',
     {'acp/reader.cpp': 'int a;\nvoid f() { std::lock_guard<std::mutex> g(pending_.mu); }\n'},
     'acp/reader.cpp:2: the pending requests\' lock is taken outside acp/pending_requests.hpp'),
    ('the pending lock called through a pointer',
     {'acp/client.cpp': 'void f() { impl_->pending->mu.lock(); }\n'}, 'acp/client.cpp:1: the pending requests\' lock'),
    ('a function under the caller\'s pending lock',
     {'acp/request_channel.cpp': 'void f() { remove_pending_request(map, id); }\n'},
     'acp/request_channel.cpp:1: remove_pending_request works on the pending requests under their caller\'s lock'),
    ('the pending requests\' mutex in public',
     {'acp/pending_requests.hpp': 'struct PendingRequests {\n  mutable std::mutex mu;\n};\n'},
     'acp/pending_requests.hpp:2: a mutex in a public section'),
    ('the bridge state locks itself',
     {'remote_im/state.hpp': 'class RemoteImState {\n public:\n  template <class Step>\n  decltype(auto) with_bridge(Step&& step) {\n'
                             '    std::lock_guard<std::mutex> g(bridge_mu_);\n    return step();\n  }\n\n private:\n'
                             '  std::mutex bridge_mu_;\n};\n',
      'remote_im/state.cpp': 'bool RemoteImState::bridge_lock_free() { return bridge_mu_.try_lock(); }\n'}, None),
    ('a bridge operation through with_bridge',
     {'commands/remote_im.cpp': 'void f() { state.with_bridge([&] { stop_im_bridge(state, true); }); }\n'}, None),
    ('the bridge lock taken by a command',
     {'commands/remote_im.cpp': 'int a;\nvoid f() { std::lock_guard<std::mutex> g(app.remote_im->bridge_mu); }\n'},
     'commands/remote_im.cpp:2: bridge_mu names the bridge lock outside remote_im/state.hpp'),
    ('the bridge lock called in a test',
     {'remote_im/bridge_test.cpp': 'void f() { if (state_.bridge_mu_.try_lock()) state_.bridge_mu_.unlock(); }\n'},
     'remote_im/bridge_test.cpp:1: bridge_mu_ names the bridge lock'),
    ('the bridge lock named by the shell', {'shell/app_setup.cpp': 'void f() { auto& mu = state->bridge_mutex; }\n'},
     'shell/app_setup.cpp:1: bridge_mutex names the bridge lock'),
    ('the bridge lock in public',
     {'remote_im/state.hpp': 'class RemoteImState {\n public:\n  std::mutex control;\n};\n'},
     'remote_im/state.hpp:3: a mutex in a public section'),
    ('a bridge state that hands out its lock',
     {'remote_im/state.hpp': 'struct BridgeState {\n  std::mutex& lock_of() { return mu_; }\n};\n'},
     'remote_im/state.hpp:2: a mutex in a public section'),
    ('the engine\'s tables lock themselves',
     {'remote_im/engine_tables.hpp': 'class PendingPicks {\n public:\n  void forget(const std::string& key);\n\n private:\n'
                                     '  mutable std::mutex mu_;\n};\n',
      'remote_im/engine.hpp': 'struct ImEngine {\n  PendingPicks pending_picks;\n  EngineTurns turns;\n};\n'}, None),
    ('the engine\'s stop lock taken by a command',
     {'remote_im/chat_commands.cpp': 'int a;\nvoid f() { std::lock_guard<std::mutex> g(e.stop_mu); }\n'},
     'remote_im/chat_commands.cpp:2: stop_mu names an engine mutex'),
    ('the engine\'s picks lock called in a test',
     {'remote_im/engine_test.cpp': 'void f() { engine_->picks_mu.lock(); }\n'}, 'remote_im/engine_test.cpp:1: picks_mu names'),
    ('a mutex back in the engine\'s struct',
     {'remote_im/engine.hpp': 'struct ImEngine {\n  EngineTurns turns;\n  std::mutex limiter_lock;\n};\n'},
     'remote_im/engine.hpp:3: a mutex in a public section'),
    ('a table of the engine that hands out its lock',
     {'remote_im/engine_tables.hpp': 'class EngineInstances {\n public:\n  std::mutex& lock() { return mu_; }\n};\n'},
     'remote_im/engine_tables.hpp:3: a mutex in a public section'),
    ('the bridge lock in comments only', {'remote_im/bridge.cpp': '// std::lock_guard<std::mutex> g(state.bridge_mu);\n'}, None),
]
# A lock handed out however the accessor's type is spelt.
TABLE_LOCK_CASES += [
    ('an engine table\'s lock handed out by auto&',
     {'remote_im/engine_tables.hpp': 'class PendingPicks {\n public:\n  auto& lock() { return mu_; }\n\n private:\n'
                                     '  std::mutex mu_;\n};\n'},
     'remote_im/engine_tables.hpp:3: a mutex in a public section'),
    ('the bridge lock handed out through a pointer',
     {'remote_im/state.hpp': 'class RemoteImState {\n public:\n  decltype(auto) control() { return &this->control_lock; }\n'
                             '\n private:\n  std::mutex control_lock;\n};\n'},
     'remote_im/state.hpp:3: a mutex in a public section'),
    ('a public accessor of another member, and a private one of the lock',
     {'remote_im/engine_tables.hpp': 'class EngineTurns {\n public:\n  auto& menu() { return menus_; }\n\n private:\n'
                                     '  auto& held() { return mu_; }\n  std::mutex mu_;\n};\n'}, None),
]

# A lock handed out held, however its type is spelt, a lock type behind the file's own alias, and
# statements over lines; and the locks that stay: taken inside, passed by reference, deferred.
HELD = 'hands out a held lock, past the checked order'
TABLE_LOCK_CASES += [
    ('a connect lock handed out held',
     {'session_manager/session_core.hpp': 'class SessionCore {\n public:\n  std::unique_lock<std::mutex> lock_connects() '
                                          '{ return std::unique_lock<std::mutex>(mu_); }\n\n private:\n  std::mutex mu_;\n};\n'},
     f'session_manager/session_core.hpp:3: lock_connects {HELD}'),
    ('a held lock behind a type alias',
     {'installer/cli_install.hpp': 'using Held = std::unique_lock<std::mutex>;\nHeld lock_cli_installs();\n'},
     f'installer/cli_install.hpp:2: lock_cli_installs {HELD}'),
    ('a held lock declared over lines',
     {'net/runtime.hpp': 'std::unique_lock<std::mutex>\nhold_busy(\n    int which);\n'}, f'net/runtime.hpp:2: hold_busy {HELD}'),
    ('a shared lock by a trailing return', {'stores/path_scope.cpp': 'auto hold() -> std::shared_lock<std::shared_mutex>;\n'},
     f'stores/path_scope.cpp:1: hold {HELD}'),
    ('a lock returned by a body', {'net/runtime.cpp': 'int a;\nauto hold() {\n  return std::unique_lock(g_mu);\n}\n'},
     f'net/runtime.cpp:3: hold {HELD}'),
    ('a table\'s lock behind an alias',
     {'session_manager/connect.cpp': 'using Guard = std::lock_guard<std::mutex>;\nvoid f() { Guard g(tables(m).live.mu); }\n'},
     'session_manager/connect.cpp:2: a session table\'s lock is taken outside'),
    ('a table\'s lock over two lines',
     {'session_manager/turn.cpp': 'void f() {\n  std::lock_guard<std::mutex> g(\n      tables(m).live.mu);\n}\n'},
     'session_manager/turn.cpp:2: a session table\'s lock is taken outside'),
    ('a mutex behind an alias in public',
     {'remote_im/engine_tables.hpp': 'using Mu = std::mutex;\nclass PendingPicks {\n public:\n  Mu mu;\n};\n'},
     'remote_im/engine_tables.hpp:4: a mutex in a public section'),
    ('locks taken inside, passed by reference, deferred, aliased',
     {'remote_im/taken_notes.cpp': 'using Guard = std::lock_guard<std::mutex>;\nvoid commit(std::unique_lock<std::mutex>& lk, int c);\n'
                                   'void f() {\n  Guard g(mu_);\n  std::unique_lock<std::mutex> lk(mu_, std::defer_lock);\n'
                                   '  std::unique_lock<std::mutex> held(\n      *m);\n  commit(lk, 1);\n}\n'}, None),
]
# The functions that hand a held lock out today, each being moved: name, files, exceptions, the fault expected.
HELD_LOCK_EXCEPTION_CASES = [
    ('a listed accessor', {'installer/cli_install.hpp': 'std::unique_lock<std::mutex> lock_cli_installs();\n'},
     {('installer/cli_install.hpp', 'lock_cli_installs')}, None),
    ('the same accessor in another file', {'installer/cli_update.hpp': 'std::unique_lock<std::mutex> lock_cli_installs();\n'},
     {('installer/cli_install.hpp', 'lock_cli_installs')}, 'installer/cli_update.hpp:1: lock_cli_installs'),
    ('a listed accessor moved away', {'installer/cli_install.hpp': 'void with_cli_installs(const Step& step);\n'},
     {('installer/cli_install.hpp', 'lock_cli_installs')},
     'stale entry in TEMPORARY_HELD_LOCKS: installer/cli_install.hpp no longer hands out lock_cli_installs held'),
]

# Texts matched word for word, each at its one definition: name, files of the tree, the fault expected.
REFUSAL = '"path not allowed: outside trusted project or app data roots"'
TEXT_CASES = [
    ('the definition', {'stores/path_scope.hpp': f'inline constexpr char kPathNotAllowed[] = {REFUSAL};\n'}, None),
    ('the name given', {'files/attachments.cpp': 'auto f() { return fail(kPathNotAllowed); }\n'}, None),
    ('a copy in a reader', {'files/attachments.cpp': f'int a;\nauto f() {{ return fail({REFUSAL}); }}\n'},
     'files/attachments.cpp:2: the refusal "outside trusted project or app data roots" is written outside'),
    ('a constant of its own in a header', {'commands/viewer.hpp': f'constexpr const char* kNot = {REFUSAL};\n'},
     'commands/viewer.hpp:1: the refusal'),
    ('the text put together', {'files/editors_open.cpp': 'auto m = "path not allowed: " + std::string("outside trusted project or app data roots");\n'},
     'files/editors_open.cpp:1: the refusal'),
    ('another refusal, and comments', {'mcp/skills.cpp': f'auto m = "path not allowed: outside known skills roots";\n// {REFUSAL}\n'}, None),
]

FORMATTED = 'int kept = 1;\nint  old_fault=2;\n'
GIT = ['git', '-c', 'user.name=rules', '-c', 'user.email=rules@localhost', '-c', 'init.defaultBranch=main']


# The errno text has one door (core/errno_text), a process's /proc files another (core/proc_entries).
OS_DOOR_CASES = [
    ('errno text at its door', {'core/errno_text.cpp': 'std::string errno_text(int e) { return std::strerror(e); }\n'}, None),
    ('strerror', {'net/fetch.cpp': 'auto t = std::strerror(errno);\n'}, 'net/fetch.cpp:1: errno text written past'),
    ('strerror_r over two lines', {'net/fetch.cpp': 'char b[64];\nauto t = ::strerror_r(\n    errno, b, sizeof b);\n'},
     'net/fetch.cpp:2: errno text written past'),
    ('strerror behind an alias', {'net/fetch.cpp': '#define ERRTEXT strerror\nauto t = ERRTEXT(errno);\n'},
     'net/fetch.cpp:1: errno text written past'),
    ('a category message', {'net/fetch.cpp': 'auto t = std::error_code(errno, std::generic_category()).message();\n'},
     'net/fetch.cpp:1: errno text written past'),
    ('a system category message', {'net/fetch.cpp': 'auto t = std::system_category().message(errno);\n'},
     'net/fetch.cpp:1: errno text written past'),
    ("another library's error text", {'net/fetch.cpp': 'auto t = curl_easy_strerror(rc) + gai_strerror(rc);\n'}, None),
    ('strerror in a comment or a text', {'net/fetch.cpp': '// strerror(errno)\nauto t = "strerror(errno)";\n'}, None),
    ('an error code kept, not its text', {'net/fetch.cpp': 'auto c = std::error_code(errno, std::generic_category());\n'},
     None),
    ('/proc at its door', {'core/proc_entries.cpp': 'auto p = "/proc/" + std::to_string(pid);\n'}, None),
    ("a process's file by pid", {'net/fetch.cpp': 'auto p = "/proc/" + std::to_string(pid) + "/environ";\n'},
     'net/fetch.cpp:1: a /proc path built past its door'),
    ('a path joined to /proc', {'net/fetch.cpp': 'auto p = fs::path("/proc") / std::to_string(pid) / "stat";\n'},
     'net/fetch.cpp:1: a /proc path built past its door'),
    ('a formatted /proc path', {'net/fetch.cpp': 'auto p = fmt::format(\n    "/proc/{}/stat", pid);\n'},
     'net/fetch.cpp:2: a process\'s /proc file opened by path ("/proc/{}/stat")'),
    ("this process's fdinfo", {'net/fetch.cpp': 'int fd = ::open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY);\n'},
     'net/fetch.cpp:1: a process\'s /proc file opened by path ("/proc/self/fdinfo")'),
    ('a thread-self file', {'net/fetch.cpp': 'int fd = ::open("/proc/thread-self/stat", O_RDONLY);\n'},
     'net/fetch.cpp:1: a process\'s /proc file opened by path'),
    ("this program's own links and the kernel's files",
     {'net/fetch.cpp': 'auto e = fs::read_symlink("/proc/self/exe");\nauto l = fmt::format("/proc/self/fd/{}", fd);\n'
                       'auto f = fs::path("/proc/self/fd") / "3";\nauto b = read("/proc/sys/kernel/random/boot_id");\n'
                       'const char* kSystem[] = {"/proc", "/sys"};\n// open "/proc/1/stat" by hand\n'}, None),
]

# The same acts spelt as a line-by-line look let through, names read as what the file sets them to, and
# the neighbours that stay.
OS_DOOR_CASES += [
    ('"/proc" kept in a constant and joined', {'net/fetch.cpp': 'constexpr char kProc[] = "/proc";\nint a;\nauto p = fs::path(kProc) / std::to_string(pid);\n'},
     'net/fetch.cpp:3: a /proc path built past its door'),
    ('"/proc" kept in a constant and formatted',
     {'net/fetch.cpp': 'const std::string kRoot{"/proc"};\nauto p = fmt::format(\n    "{}/{}/environ", kRoot, pid);\n'},
     'net/fetch.cpp:2: a /proc path built past its door'),
    ('the errno text by std::system_error', {'net/fetch.cpp': 'int a;\nvoid f() { throw std::system_error(errno,\n    std::generic_category(), "open"); }\n'},
     'net/fetch.cpp:2: errno text written past'),
    ("the message of a code made by hand and kept",
     {'net/fetch.cpp': 'std::error_code made(errno, std::system_category());\nauto t = made.message();\n'},
     'net/fetch.cpp:2: errno text written past'),
    ('the message of an errc', {'net/fetch.cpp': 'auto t = std::make_error_code(std::errc::timed_out).message();\n'},
     'net/fetch.cpp:1: errno text written past'),
    ("glibc's %m", {'net/fetch.cpp': 'void f() { ::syslog(LOG_ERR, "open failed: %m"); }\n'},
     'net/fetch.cpp:1: errno text written past'),
    ('perror', {'net/fetch.cpp': 'void f() { std::perror("open"); }\n'}, 'net/fetch.cpp:1: errno text written past'),
    ('the door makes the exception', {'core/errno_text.cpp': 'void g(int e) { throw std::system_error(e, std::generic_category(), "x"); }\n'},
     None),
    ("a library call's own code, an exception caught, a month, a root kept and looked at",
     {'net/fetch.cpp': 'constexpr char kProc[] = "/proc";\nvoid f() {\n  std::error_code ec;\n  fs::remove(p, ec);\n'
                       '  log(ec.message());\n  try { g(); } catch (const std::system_error& e) { log(e.what()); }\n'
                       '  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);\n  bool mounted = fs::exists(kProc);\n'
                       '  log("a %m in a text");\n}\n'}, None),
]

def write_tree(root, files):
    for rel, text in files.items():
        if text is None:
            continue
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


class LayeringRules(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, table, exceptions, fault in LAYERING_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                src = os.path.join(root, 'src')
                write_tree(src, {**TREE, **files})
                table_path = os.path.join(root, 'layering.txt')
                with open(table_path, 'w') as f:
                    for folder, (deps, libs) in {**TABLE, **table}.items():
                        f.write(f'{folder}: {deps} | libs: {libs}\n')
                tables = {'include_exceptions': set(), 'link_exceptions': set(), **exceptions}
                faults, _ = check_layering.check(src, table_path, **tables)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


# A folder's private header: its own sources and tests include it, no other folder's do.
PRIVATE = {'net/fetch_parts.hpp': 'net'}
PRIVATE_CASES = [
    ('its own folder and tests', {'src/net/fetch.cpp': '#include "net/fetch_parts.hpp"\n',
                                  'tests/net/fetch_test.cpp': '#include "net/fetch_parts.hpp"\n'}, None),
    ('a folder that links it', {'src/files/view.cpp': '#include "net/fetch_parts.hpp"\n'},
     'src/files/view.cpp:1: files/ includes "net/fetch_parts.hpp", private to net/'),
    ('a test of another folder, below a sub-folder',
     {'tests/files/deep/view_test.cpp': '#include "core/text.hpp"\n#include "net/fetch_parts.hpp"\n'},
     'tests/files/deep/view_test.cpp:2: files/ includes "net/fetch_parts.hpp", private to net/'),
    ('the tests\' shared support', {'tests/support/fixtures.hpp': '#include "net/fetch_parts.hpp"\n'},
     'tests/support/fixtures.hpp:1: support/ includes "net/fetch_parts.hpp"'),
    ('a public header of the folder', {'tests/files/view_test.cpp': '#include "net/fetch.hpp"\n'}, None),
]


# A folder's face: the headers it brings name no inside, and no operation takes a function over a record.
FACE = {'net/face.hpp': ('Core', ('Entry',))}
FACE_TEXT = '#pragma once\n#include "net/face_types.hpp"\nclass Core;\nclass Face {\n  std::shared_ptr<Core> core_;\n};\n'
FACE_CASES = [
    ('the face names its inside itself, its types header does not',
     {'net/face.hpp': FACE_TEXT, 'net/face_types.hpp': '#pragma once\nstruct Ids {};\n// not the Core\n'}, None),
    ('a header that declares functions taking the inside',
     {'net/face.hpp': FACE_TEXT, 'net/face_types.hpp': '#pragma once\nstruct Ids {};\nIds ids(Core& m);\n'},
     'net/face.hpp:2: the face net/face.hpp brings "net/face_types.hpp", which names Core'),
    ('the inside brought through another header',
     {'net/face.hpp': FACE_TEXT, 'net/face_types.hpp': '#pragma once\n#include "net/core.hpp"\n',
      'net/core.hpp': '#pragma once\nclass Core {};\n'},
     'net/face_types.hpp:2: the face net/face.hpp brings "net/core.hpp", which names Core'),
    ('an operation that runs the caller\'s function on a record',
     {'net/face.hpp': FACE_TEXT + 'void with_entry(const std::function<void(Entry&)>& fn);\n',
      'net/face_types.hpp': '#pragma once\n'},
     'net/face.hpp:7: the face runs a caller\'s function on a Entry'),
    ('a function over other things', {'net/face.hpp': FACE_TEXT + 'void on_done(std::function<void(int)> fn);\n',
                                      'net/face_types.hpp': '#pragma once\n'}, None),
]


SEAM_CASES = [
    ('its own file and the tests', {'net/seam.cpp': '#include "net/seam.hpp"\n'}, None),
    ('the app past its face', {'files/view_parts.cpp': 'int a;\n#include "net/seam.hpp"\n'},
     'files/view_parts.cpp:2: "net/seam.hpp" is a test seam'),
]


class TestSeamRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in SEAM_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, 'net/seam.hpp': '#pragma once\n', **files})
                faults = check_layering.test_seam_faults(root, {'net/seam.hpp'})
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class FaceRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in FACE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = check_layering.face_faults(root, FACE)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class PrivateHeaderRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in PRIVATE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(os.path.join(root, 'src'), TREE)
                write_tree(root, {'src/net/fetch_parts.hpp': '#pragma once\n', **files})
                table_path = os.path.join(root, 'layering.txt')
                with open(table_path, 'w') as f:
                    for folder, (deps, libs) in TABLE.items():
                        f.write(f'{folder}: {deps} | libs: {libs}\n')
                faults, _ = check_layering.check(os.path.join(root, 'src'), table_path, set(), set(),
                                                 tests=os.path.join(root, 'tests'), private_headers=PRIVATE)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


# Each .cpp defines what its own header declares; files/ is judged, over a header of its own and of core/.
DEFINITION_TREE = {
    'core/text.hpp': '#pragma once\nnamespace m {\nint width(int);\nclass Text {\n public:\n  int size();\n};\n}\n',
    'files/view.hpp': '#pragma once\nnamespace m {\nstruct View {\n  void draw();\n};\nvoid show(const View&);\n}\n',
    'files/view.cpp': ('namespace m {\nnamespace {\nint width(int) { return 0; }\n}  // namespace\n'
                       'static int width(long) { return 1; }\nvoid View::draw() {}\nvoid show(const View& v) {\n'
                       '  auto f = [](int a) { return a; };\n}\nint helper_of_its_own(int) { return 2; }\n}\n'),
}
# A class nested in Text, defined outside it in a header of its own.
NESTED_QUEUE = {'files/queue.hpp': '#pragma once\nnamespace m {\nstruct Text::Queue {\n  int count();\n};\n}\n'}
DEFINITION_CASES = [
    ('tree as it is', {}, set(), None),
    ('a member of another header\'s class', {'files/list.cpp': 'namespace m {\nint Text::size() { return 0; }\n}\n'},
     set(), 'files/list.cpp:2: defines a member of Text, declared in core/text.hpp, not in files/list.hpp'),
    ('a function of another header, qualified and templated',
     {'files/view_parts.cpp': 'template <class T>\nvoid m::show(const View&) {}\n'}, set(),
     'files/view_parts.cpp:1: defines show, declared in files/view.hpp, not in files/view_parts.hpp'),
    ('a constructor with its initializers', {'files/list.cpp': 'm::Text::Text(int a) : n_(width(a)) {}\n'}, set(),
     'files/list.cpp:1: defines a member of Text'),
    ('a folder not judged', {'core/more.cpp': 'void m::View::draw() {}\n'}, set(), None),
    ('listed while it waits', {'files/list.cpp': 'int m::Text::size() { return 0; }\n'},
     {('files/list.cpp', 'core/text.hpp')}, None),
    ('stale entry', {}, {('files/view.cpp', 'core/text.hpp')},
     'stale entry in TEMPORARY_DEFINITIONS: files/view.cpp no longer defines for core/text.hpp'),
    ('in comments and texts only', {'files/list.cpp': '// int Text::size() {}\nconst char* s = "void show(x) {";\n'},
     set(), None),
    ('a nested class\'s header defining for its outer class', {**NESTED_QUEUE, 'files/queue.cpp': 'int m::Text::size() { return 0; }\n'},
     set(), 'files/queue.cpp:1: defines a member of Text, declared in core/text.hpp, not in files/queue.hpp'),
    ('a nested class defined by its own header\'s file', {**NESTED_QUEUE, 'files/queue.cpp': 'int m::Text::Queue::count() { return 0; }\n'},
     set(), None),
]


# Over the whole tree, as the check runs: name, files changed, the tables given (the split classes), the
# fault expected (None: the check passes).
TEXT_SPLIT = {('core/text.hpp', 'Text'): 'core/text_'}
TEXT_IN_LIST = {'files/list.cpp': 'int m::Text::size() { return 0; }\n'}
WHOLE_TREE_DEFINITION_CASES = [
    ('tree as it is', {}, {}, None),
    ('every folder judged', {'core/more.cpp': 'void m::View::draw() {}\n'}, {},
     'core/more.cpp:1: defines a member of View, declared in files/view.hpp, not in core/more.hpp'),
    ('a class split on purpose', {'core/text_size.cpp': 'int m::Text::size() { return 0; }\n'},
     {'split': TEXT_SPLIT}, None),
    ('the split class defined outside its files', TEXT_IN_LIST, {'split': TEXT_SPLIT},
     'files/list.cpp:1: defines a member of Text'),
    ('a function of the split class\'s header', {'core/text_size.cpp': 'int m::width(int a) { return a; }\n'},
     {'split': TEXT_SPLIT}, 'core/text_size.cpp:1: defines width, declared in core/text.hpp'),
    ('a class split over named files', {'core/text_size.cpp': 'int m::Text::size() { return 0; }\n'},
     {'split': {('core/text.hpp', 'Text'): ('files/list.cpp', 'core/text_size.cpp')}}, None),
    ('a file the named files leave out', {**TEXT_IN_LIST, 'files/grid.cpp': 'int m::Text::size() { return 1; }\n'},
     {'split': {('core/text.hpp', 'Text'): ('files/list.cpp', 'core/text_size.cpp')}},
     'files/grid.cpp:1: defines a member of Text'),
]


class DefinitionRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, temporary, fault in DEFINITION_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**DEFINITION_TREE, **files})
                faults = check_definitions.faults(root, temporary, ['files'])
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])

    def test_each_planted_fault_over_the_whole_tree(self):
        for name, files, tables, fault in WHOLE_TREE_DEFINITION_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**DEFINITION_TREE, **files})
                faults = check_definitions.faults(root, set(), split=tables.get('split', {}))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class ThreadRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in THREAD_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_threads.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


# Waits for descriptors: name, files of the tree, the fault expected (None: the check passes).
WAIT_CASES = [
    ('poll', {'net/fetch.cpp': 'pollfd p{fd, POLLIN, 0};\n::poll(&p, 1, 100);\n'}, None),
    ('a member named select', {'files/view.cpp': 'auto r = picker.select(0);\nauto q = p->select(1);\n'}, None),
    ('select named in a comment', {'files/view.cpp': '// never select(n, &set, 0, 0, 0)\n'}, None),
    ('select', {'net/fetch.cpp': 'int a;\nint n = select(fd + 1, &set, nullptr, nullptr, &tv);\n'},
     'net/fetch.cpp:2: a wait with select()'),
    ('::pselect', {'net/fetch.cpp': 'int n = ::pselect(fd + 1, &r, nullptr, nullptr, &ts, &mask);\n'},
     'net/fetch.cpp:1: a wait with select()'),
    ('a descriptor set', {'files/view.cpp': 'fd_set set;\n'}, 'files/view.cpp:1: a wait with select()'),
]


class WaitRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in WAIT_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_waits.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


# Files named by what they hold: name, files of the tree, the fault expected (None: the check passes).
FILE_NAME_CASES = [
    ('named by what they hold, numbers of a name\'s own, other files',
     {'acp/reader.cpp': '', 'acp/reader_test.cpp': '', 'core/sha256.hpp': '', 'core/base64.cc': '',
      'voice/multipart.cpp': '', 'acp/acp.md': '', 'stores/journal.h': ''}, None),
    ('the folder\'s name first', {'acp/acp_reader.cpp': ''}, 'acp/acp_reader.cpp: the name repeats its folder "acp"'),
    ('the folder\'s name alone, a test', {'cli_sessions/cli_sessions_test.cpp': ''},
     'cli_sessions/cli_sessions_test.cpp: the name repeats its folder "cli_sessions"'),
    ('the folder\'s name in the singular', {'stores/store_lock.hpp': ''}, 'stores/store_lock.hpp: the name repeats'),
    ('another case and a hyphen', {'net/Net-client.cxx': ''}, 'net/Net-client.cxx: the name repeats its folder "net"'),
    ('a sub-folder\'s name', {'remote_im/channels/channel_kinds.cpp': ''},
     'remote_im/channels/channel_kinds.cpp: the name repeats its folder "channels"'),
]
FILE_NAME_CASES += [(f'a part number: {name}', {f'commands/{name}': ''}, f'commands/{name}: a part number is not a subject')
                    for name in ('session_p2.cpp', 'session_2.hpp', 'session_part2_test.cpp', 'session-pt_3.hh',
                                 'session_P12.h')]


class FileNameRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in FILE_NAME_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_file_names.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


# The children of agents and chat turns: name, files of the tree, the fault expected (None: passes).
CHILD_CASES = [
    ('the runner spawns', {'agent_runs/run_child.cpp': 'auto c = spawn(cmd);\ncmd.set_env(kAgentRunVariable, id);\n'},
     None),
    ('a turn through the runner', {'remote_im/turn.cpp': 'auto r = start_run_child(cmd);\nspawn_named_thread("t", f);\n'},
     None),
    ('a turn spawned past it', {'remote_im/turn.cpp': 'int a;\nauto c = spawn(cmd);\n'},
     'remote_im/turn.cpp:2: a child started past the runner'),
    ('a side job run past it', {'account/aux_services.cpp': 'auto o = run_process(cmd, limit);\n'},
     'account/aux_services.cpp:1: a child started past the runner'),
    ('a commented call', {'acp/spawn.cpp': '// spawn(cmd) is not called here\n'}, None),
    ('another folder may spawn', {'git/runner.cpp': 'auto c = spawn(cmd);\n'}, None),
    ('a CLI run past it in another folder',
     {'cli_sessions/search.cpp': 'auto cli = resolve_agent_cli(manual);\nauto o = run_process(cmd, limit);\n'},
     'cli_sessions/search.cpp:2: a child started past the runner'),
    ('a CLI path handed in and spawned', {'worktrees/run.cpp': 'int f(const std::string& cli_path) {\nauto c = spawn(cmd);\n'},
     'worktrees/run.cpp:2: a child started past the runner'),
    ('a CLI run through the runner',
     {'session_manager/title.cpp': 'Command c = side_job_command(cli, a);\nauto o = run_child_output(std::move(c), t);\n'},
     None),
    ('a CLI server kept after exit', {'agent_server/leader.cpp': 'auto r = resolve_agent_cli(p);\nauto c = spawn(cmd);\n'},
     None),
    ('the CLI named in a comment only', {'git/lint.cpp': '// not resolve_agent_cli(p)\nauto c = spawn(cmd);\n'}, None),
    ('the run id set by hand', {'files/tool.cpp': 'cmd.set_env(kAgentRunVariable, id);\n'},
     "files/tool.cpp:1: the run's id set past the runner"),
]
# The other spellings of a start past the runner: core/process's functions however named, and the
# system's own calls.
CHILD_CASES += [
    ('spawn from the global namespace', {'acp/client.cpp': 'int a;\nauto c = ::morvet::spawn(cmd);\n'},
     'acp/client.cpp:2: a child started past the runner'),
    ('spawn by its address', {'remote_im/turn.cpp': 'auto start = &morvet::spawn;\n'},
     'remote_im/turn.cpp:1: a child started past the runner'),
    ('run_process declared for use', {'remote_im/turn.cpp': 'using morvet::run_process;\n'},
     'remote_im/turn.cpp:1: a child started past the runner'),
    ('spawn invoked', {'acp/launch.cpp': 'auto c = std::invoke(spawn, cmd);\n'},
     'acp/launch.cpp:1: a child started past the runner'),
]
CHILD_CASES += [(f'the system\'s {call}', {'acp/spawn.cpp': f'int a;\nvoid f() {{ {call}; }}\n'},
                 'acp/spawn.cpp:2: a child started with the system\'s own call past the runner')
                for call in ('pid_t p = fork()', 'pid_t p = ::vfork()', 'posix_spawn(&pid, path, &fa, &at, argv, env)',
                             'execveat(dir, "", argv, envp, AT_EMPTY_PATH)', 'auto run = &::execvp',
                             'syscall(SYS_clone3, &args, sizeof args)', 'g_spawn_sync(0, argv, 0, flags, 0, 0, &o, &e, &s, &x)',
                             'posix_spawnp(&pid, "zivo", nullptr, nullptr, argv, environ)', '::execvp(argv[0], argv)',
                             'execve(path, argv, envp)', 'execl("/bin/sh", "sh", nullptr)', 'std::system("zivo run")',
                             'FILE* p = popen("zivo", "r")', 'clone(run, stack, flags, arg)')]
CHILD_CASES += [(f'the system\'s {call}', {'remote_im/turn.cpp': f'int a;\nvoid f() {{ {call}; }}\n'},
                 'remote_im/turn.cpp:2: a child started with the system\'s own call past the runner')
                for call in ('pid = forkpty(&m, 0, 0, 0)', 'pidfd_spawnp(&fd, "zivo", 0, 0, argv, env)',
                             'syscall(435, &args, sizeof args)', 'daemon(0, 0)', 'pid_t p = _Fork()')]
CHILD_CASES += [
    ('spawn over two lines', {'acp/launch.cpp': 'int a;\nauto c = ::morvet::spawn\n    (cmd);\n'},
     'acp/launch.cpp:2: a child started past the runner'),
    ('spawn under a macro of the file', {'remote_im/turn.cpp': '#define LAUNCH ::morvet::spawn\nauto c = LAUNCH(cmd);\n'},
     'remote_im/turn.cpp:2: a child started past the runner'),
]
CHILD_CASES += [
    ('a CLI run forked in another folder',
     {'worktrees/run.cpp': 'auto cli = resolve_agent_cli(manual);\npid_t p = fork();\n'},
     'worktrees/run.cpp:2: a child started with the system\'s own call'),
    ('members, references, flags and texts named alike',
     {'acp/spawn.cpp': 'void f(const Fn& spawn, Opts& o) {\n  o.fork_session = true;\n  x.fork();\n  p->system();\n'
                       '  std::filesystem::path a;\n  log("failed to spawn(zivo) or fork()");\n}\n'}, None),
    ('the system\'s calls in a folder that starts other programs', {'terminal/pty.cpp': 'pid_t p = ::fork();\n'}, None),
]


class ChildRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in CHILD_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_children.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class ScopeDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in SCOPE_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_scope_door.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class AgentEndDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in AGENT_END_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_agent_end_door.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class QueueJoinDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in QUEUE_JOIN_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_queue_join_door.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class NoteDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in NOTE_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_note_door.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class WholeReadRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in WHOLE_READ_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_whole_reads.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class LibraryStreamRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in LIBRARY_STREAM_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                src = os.path.join(root, 'src')
                write_tree(src, files)
                faults = list(check_whole_reads.faults(src))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])

    def test_tests_and_benchmarks_may_read_streams(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {'mcp/fixture.hpp': 'void f() { std::ifstream in(p); }\n'})
            self.assertEqual(list(check_whole_reads.faults(root)), [])


class OsDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in OS_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_os_doors.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class CommitDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in COMMIT_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_commit_door.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class ChildStartRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in CHILD_START_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_child_start.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class TurnRowRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in TURN_ROW_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_turn_rows.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


# name, files, the fault expected (None: the check passes).
UNIT_SIZE_CASES = [
    ('units within the limit', {'session_manager/turn.cpp': 'x\n' * 900, 'session_manager/turn.hpp': 'x\n' * 100}, None),
    ('a unit over it with its header', {'session_manager/turn.cpp': 'x\n' * 900, 'session_manager/turn.hpp': 'x\n' * 101},
     'session_manager/turn.cpp: 1001 lines with its header, over 1000'),
    ('a unit over it alone', {'session_manager/events.cpp': 'x\n' * 1001},
     'session_manager/events.cpp: 1001 lines with its header, over 1000'),
    ('another folder is not judged', {'stores/journal.cpp': 'x\n' * 1500}, None),
]


JOURNAL_DOOR_CASES = [
    ('a write through the door', {'remote_im/app_sessions.cpp': 'void f() { (void)journal.append(id, {row}); }\n'}, None),
    ('the owners write', {'session_manager/turn_rows.cpp': 'void f() { (void)upsert_message(id, row); }\n',
                          'stores/chat_journal_door.cpp': 'void f() { (void)update_messages(id, edit); }\n'}, None),
    ('an import writes the journal of the chat it made', {'cli_sessions/import.cpp': 'void f() { save_messages(id, rows); }\n'},
     None),
    ('a write past the door', {'creative/media_exchange.cpp': 'void f() { (void)upsert_message(id, row); }\n'},
     'creative/media_exchange.cpp:1: upsert_message writes a chat\'s journal past its one writer'),
    ('qualified, over lines', {'remote_im/app_sessions.cpp': 'void f() {\n  auto st = ::morvet::append_messages(\n    id, {a, b});\n}\n'},
     'remote_im/app_sessions.cpp:2: append_messages writes'),
    ('handed on as a value', {'cli_sessions/reconcile.cpp': 'void f() { auto w = &morvet::update_messages; }\n'},
     'cli_sessions/reconcile.cpp:1: update_messages writes'),
    ('an import past the one write it may make', {'cli_sessions/import.cpp': 'void f() { upsert_message(id, row); }\n'},
     'cli_sessions/import.cpp:1: upsert_message writes'),
    ('a name in a text or a comment', {'mirror/rpc.cpp': 'void f() { log("upsert_message(x)"); }  // edit_message(id)\n'},
     None),
    ('a read through the door', {'mirror/rpc.cpp': 'void f() { auto rows = door.load(id); auto j = door.reply_json(id); }\n'},
     None),
    ('a read past the door', {'commands/sessions.cpp': 'void f() {\n  for (auto& m :\n    load_messages(id)) {}\n}\n'},
     'commands/sessions.cpp:3: load_messages reads a chat\'s journal past its one writer'),
    ('a reply past the door', {'commands/sessions.cpp': 'void f() { return RawJsonReply{messages_reply_json(id)}; }\n'},
     'commands/sessions.cpp:1: messages_reply_json reads'),
    ('the diagnostic copy as it stands, and the owners', {'doctor/session_bundle.cpp': 'void f() { auto m = load_messages(id); }\n',
                                                          'stores/chat_journal_door.cpp': 'void f() { return load_messages(c); }\n'},
     None),
    ('the diagnostic copy past its one read', {'doctor/session_bundle.cpp': 'void f() { auto m = messages_reply_json(id); }\n'},
     'doctor/session_bundle.cpp:1: messages_reply_json reads'),
    ('the readers as it stands', {'remote_im/chat_commands.cpp': 'void f() { auto j = load_messages(b.id); }\n',
                                  'automations/runner.cpp': 'void f() { bool s = !load_messages(id).empty(); }\n'},
     None),
    ('a read of the journal\'s end past the door', {'mirror/rpc.cpp': 'void f() { auto r = load_last_messages(id, 1, keep); }\n'},
     'mirror/rpc.cpp:1: load_last_messages reads'),
]


class JournalDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in JOURNAL_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_journal_door.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


CANCEL_DOOR_CASES = [
    ('the door and the client answer cancelled',
     {'session_manager/stopped_turn_requests.cpp': 'Status f(AcpClient& c) { return c.reply_ask_user_question(id, std::nullopt); }\n',
      'acp/session_control.cpp': 'void f() { (void)send_permission_outcome(id, std::nullopt); }\n'}, None),
    ('an answer through the door', {'session_manager/turn.cpp': 'void f() { (void)cancel_turn_request(*c, k, id); }\n'}, None),
    ('the user\'s own answers', {'session_manager/answers.cpp': 'void f() {\n  (void)c->reply_ask_user_question(id, a);\n'
                                                            '  (void)c->reply_exit_plan_mode(id, decision, fb);\n'
                                                            '  (void)c->send_permission_outcome(id, wire);\n}\n'}, None),
    ('a question cancelled past the door', {'session_manager/turn.cpp': 'void f() { (void)c->reply_ask_user_question(*id, std::nullopt); }\n'},
     'session_manager/turn.cpp:1: reply_ask_user_question answers an agent\'s request "cancelled" past its door'),
    ('a plan review cancelled, over lines', {'session_manager/bg_events.cpp': 'void f() {\n  auto st = client->reply_exit_plan_mode(\n      id,\n      "cancelled", std::nullopt);\n}\n'},
     'session_manager/bg_events.cpp:2: reply_exit_plan_mode answers'),
    ('a permission with no answer, braced', {'remote_im/bridge.cpp': 'void f() { (void)c.send_permission_outcome(pick(a, b), {}); }\n'},
     'remote_im/bridge.cpp:1: send_permission_outcome answers'),
    ('a text with a comma before the answer', {'session_manager/turn.cpp': 'void f() { (void)c->reply_exit_plan_mode(g("a,b"), "cancelled", fb); }\n'},
     'session_manager/turn.cpp:1: reply_exit_plan_mode answers'),
    ('handed on as a value', {'remote_im/bridge.cpp': 'void f() { auto a = std::invoke(&AcpClient::send_permission_outcome, c, id, o); }\n'},
     'remote_im/bridge.cpp:1: send_permission_outcome is handed on as a value'),
    ('a name in a text or a comment', {'mirror/rpc.cpp': 'void f() { log("reply_ask_user_question(id, std::nullopt)"); }  // send_permission_outcome(id, {})\n'},
     None),
]


ROUTED_ENTRY_CASES = [
    ('looks through the doors', {'session_manager/events.cpp':
        'void apply_x(SessionCore& m, RoutedLive& live) {\n  live.with([&](auto& slot) { f(slot); });\n}\n'
        'void bg_x(SessionCore& m, RoutedBackground& routed) { routed.with([&](auto& t) { g(t); }); }\n'}, None),
    ('a look at another tier, and one where no door is handed', {'session_manager/events.cpp':
        'void apply_x(SessionCore& m, RoutedLive& live) { tables(m).background.with([&](auto& t) { g(t); }); }\n'
        'void exit_x(SessionCore& m) { tables(m).live.with([&](auto& slot) { f(slot); }); }\n'}, None),
    ('the live slot past the door', {'session_manager/events.cpp':
        'void apply_x(SessionCore& m, RoutedLive& live, const Ev& ev) {\n  live.with([](auto&) {});\n'
        '  tables(m).live.with([&](auto& slot) { f(slot); });\n}\n'},
     'session_manager/events.cpp:3: apply_x is handed the routed entry (RoutedLive) and looks at the live slot'),
    ('the background table past the door, over lines', {'session_manager/bg_events.cpp':
        'void bg_x(SessionCore& m,\n          RoutedBackground& routed) {\n  auto& t = tables(m);\n'
        '  t\n      .background\n      .with([&](auto& b) { g(b); });\n}\n'},
     'session_manager/bg_events.cpp:5: bg_x is handed the routed entry (RoutedBackground) and looks at the background'),
    ('the live slot held by a name', {'session_manager/events.cpp':
        'void apply_x(SessionCore& m, RoutedLive& live) {\n  auto& slot_lock = tables(m).live;\n  slot_lock.with(f);\n}\n'},
     'session_manager/events.cpp:2: apply_x is handed the routed entry (RoutedLive) and looks at the live slot'),
    ('a look in a comment or a text', {'session_manager/events.cpp':
        'void apply_x(SessionCore& m, RoutedLive& live) {\n  // tables(m).live.with(\n'
        '  log("tables(m).live.with(");\n}\n'}, None),
]


class RoutedEntryRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in ROUTED_ENTRY_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_routed_entry.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class CancelDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in CANCEL_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_cancel_door.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class UnitSizeRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in UNIT_SIZE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_unit_sizes.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class SessionWriteRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in SESSION_WRITE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_session_writes.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class DeleteDoorRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, tests, fault in DELETE_DOOR_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                src, tree_tests = os.path.join(root, 'src'), os.path.join(root, 'tests')
                write_tree(src, {**TREE, **files})
                write_tree(tree_tests, {'support/x.hpp': '#pragma once\n', **tests})
                faults = list(check_delete_door.faults(src, tree_tests))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class TestPortRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in TEST_PORT_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, files)
                faults = list(check_test_ports.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class TableLockRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in TABLE_LOCK_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_table_locks.faults(root, held_exceptions=set()))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


    def test_each_listed_holder(self):
        for name, files, exceptions, fault in HELD_LOCK_EXCEPTION_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_table_locks.faults(root, held_exceptions=exceptions))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1 if 'stale' in fault else 2, faults)
                    self.assertIn(fault, faults[0])


class TextRule(unittest.TestCase):
    def test_each_planted_fault(self):
        for name, files, fault in TEXT_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**TREE, **files})
                faults = list(check_texts.faults(root))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])


class FormatRule(unittest.TestCase):
    """A changed line is judged, an unchanged misformatted line is left alone, in any history."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.repo = os.path.join(self.root, 'repo')
        write_tree(self.repo, {'src/a.cpp': FORMATTED})
        shutil.copy(os.path.join(SCRIPTS, '..', '.clang-format'), self.repo)
        self.git('init', '-q')
        self.commit('first')

    def tearDown(self):
        shutil.rmtree(self.root)

    def git(self, *args, repo=None):
        subprocess.run(GIT + ['-C', repo or self.repo, *args], check=True, capture_output=True)

    def commit(self, message):
        self.git('add', '-A')
        self.git('commit', '-q', '-m', message)

    def change(self, line):
        write_tree(self.repo, {'src/a.cpp': FORMATTED + line})

    def check(self, repo=None, *args):
        done = subprocess.run([sys.executable, os.path.join(SCRIPTS, 'check_format.py'), '--repo',
                               repo or self.repo, *args], capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_changes_judged(self):
        cases = [
            ('formatted change in the working tree', 'int added = 3;\n', False, 0),
            ('misformatted change in the working tree', 'int  added=3;\n', False, 1),
            ('misformatted change in HEAD', 'int  added=3;\n', True, 1),
        ]
        for name, line, committed, code in cases:
            with self.subTest(name):
                self.change(line)
                if committed:
                    self.commit(name)
                returncode, out = self.check()
                self.assertEqual(returncode, code, out)
                self.assertNotIn('src/a.cpp:2:', out)
                if code:
                    self.assertIn('src/a.cpp:3: not formatted', out)
                self.git('reset', '-q', '--hard', 'HEAD~1' if committed else 'HEAD')

    def test_moved_file_judged_by_its_changes(self):
        os.makedirs(os.path.join(self.repo, 'tests'))
        self.git('mv', 'src/a.cpp', 'tests/a.cpp')
        write_tree(self.repo, {'tests/a.cpp': FORMATTED + 'int  added=3;\n'})
        for committed in (False, True):
            with self.subTest(committed=committed):
                if committed:
                    self.commit('moved')
                returncode, out = self.check()
                self.assertEqual(returncode, 1, out)
                self.assertNotIn('tests/a.cpp:2:', out)
                self.assertIn('tests/a.cpp:3: not formatted', out)

    def test_base_revision(self):
        self.change('int  added=3;\n')
        self.commit('second')
        self.assertEqual(self.check(None, '--base', 'HEAD')[0], 0)
        self.assertEqual(self.check(None, '--base', 'HEAD~1')[0], 1)

    def test_shallow_clone_judged_against_head(self):
        self.change('int  added=3;\n')
        self.commit('second')
        clone = os.path.join(self.root, 'clone')
        subprocess.run(GIT + ['clone', '-q', '--depth', '1', 'file://' + self.repo, clone], check=True,
                       capture_output=True)
        returncode, out = self.check(clone)
        self.assertEqual(returncode, 0, out)
        self.assertIn('against HEAD only', out)
        write_tree(clone, {'src/a.cpp': FORMATTED + 'int  added=3;\nint  more=4;\n'})
        returncode, out = self.check(clone)
        self.assertEqual(returncode, 1, out)
        self.assertIn('src/a.cpp:4: not formatted', out)



class AppSymbolRule(unittest.TestCase):
    """nm's lines of a built program: a test's door defined in it is refused, a weak reference is not."""
    CASES = [
        ('a setter named for the tests', '0000000000412a30 T morvet::set_file_rest_timing_for_tests(morvet::FileRestTiming)', True),
        ('a reader of a test setting', '0000000000412a30 T morvet::network_probe_origin_of_tests()', True),
        ('a test hook', '00000000004a0010 T morvet::set_chunk_routed_hook_for_tests(std::function<void ()>)', True),
        ('a lambda inside one', '00000000004a0010 t morvet::set_sweep_seam_for_tests(std::function<void ()>)::{lambda()#1}', True),
        ('a weak reference left undefined', '                 w morvet::file_rest_timing_of_tests()', False),
        ('an ordinary function', '00000000004a0010 T morvet::file_rest_timing()', False),
        ('a hook the app sets itself', '00000000004a0010 T morvet::set_projects_written_hook(void (*)())', False),
        ('a seam of the app\'s own', '00000000004a0010 T morvet::default_cli_update_seams(morvet::CliInstallContext)', False),
    ]

    def test_cases(self):
        for what, line, refused in self.CASES:
            with self.subTest(what):
                self.assertEqual(bool(check_app_symbols.faults([line])), refused)


if __name__ == '__main__':
    unittest.main()
