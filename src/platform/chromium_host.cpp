// Headless Chromium behind the webviews: the browser runs with its debugging pipe on fds 3 and 4 (JSON
// messages ended by NUL), each webview is a page target attached in flat mode, and the page's events
// reach the shell on a worker thread so that no handler can hold up the pipe.
#include "platform/chromium_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/child_start.hpp"
#include "core/descendants.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"

// Turns webview labels into browser pages and drives them by CDP messages. A host method looks up
// the label's session and either waits for the answer with `call` or leaves it to a callback with
// `send`; the browser's reader thread delivers answers and events through `dispatch`. Events
// update `pages` and `downloads` under `mu`; loads and titles then go to the page-event worker,
// while a download gets its own thread. `life_mu` is taken before `mu`, and `mu` is released
// before a browser is started or ended, because ending joins the reader and the reader itself
// takes `mu`.
extern char** environ;

namespace morvet::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChromiumTarget = "morvet_gui_lib::platform::chromium";
// Bounds the first call to a new browser, whose answer `launch` takes as the sign that it is up.
constexpr std::chrono::seconds kStartTimeout{30};
constexpr std::chrono::seconds kCallTimeout{20};
// Used twice by `end_browser`: once for the browser's own exit and once for the rest of its
// process group, so the two waits together can take about ten seconds.
constexpr std::chrono::seconds kQuitTimeout{5};

// Fds 0 to 4 of the child are taken by dup2: the pipe ends must sit above them.
int high_fd(int fd) {
  // Takes the lowest free number from 10 up. The copy is close-on-exec like the original, so that
  // other children of this process do not inherit a pipe end.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// A page-provided name reduced to one plain file name.
std::string plain_file_name(const std::string& cleaned) {
  // Directories are cut off, so a page cannot choose the folder: "../a/report.pdf" gives
  // "report.pdf". A name ending in a slash has an empty last component and, like "." and "..",
  // becomes "download".
  std::string name = fs::path(cleaned).filename().string();
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

// The page reports its title through this binding; CDP has no event for a title change.
constexpr const char* kTitleBinding = "__morvetTitleChanged";
// Runs at the start of each document, before there is a title, hence the observer on the whole
// document. `last` starts as null, so even an empty title is sent once; `dispatch` drops that one
// because the stored title is empty too. The script gives up when the binding is absent, so `open`
// adds the binding first.
constexpr const char* kTitleObserver =
    "(function(){if(window!==window.top)return;var send=window.__morvetTitleChanged;if(!send)return;"
    "var last=null;function report(){var t=document.title;if(t!==last){last=t;try{send(t);}catch(e){}}}"
    "new MutationObserver(report).observe(document,{subtree:true,childList:true,characterData:true});"
    "document.addEventListener('DOMContentLoaded',report);window.addEventListener('load',report);report();})()";

// The script runs in the main frame only, as the webview's start-of-document scripts do.
std::string main_frame_only(const std::string& script) {
  // The newline before the closing brace matters: a script whose last line is a `//` comment would
  // otherwise swallow the brace. Inside the block, a script's top-level `let`, `const` and `class`
  // names stay local to it.
  return "if (window === window.top) {\n" + script + "\n}";
}

}  // namespace

// A configured program is taken or refused on its own: when it is not an executable regular file,
// the result is empty and PATH is not searched. Without one, the first name found on PATH wins, in
// the order listed.
std::optional<fs::path> find_chromium(const fs::path& configured) {
  if (!configured.empty()) {
    std::error_code ec;
    // Both tests are needed, since a directory usually passes the X_OK check as well.
    if (fs::is_regular_file(configured, ec) && ::access(configured.c_str(), X_OK) == 0) return configured;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    if (auto p = lookup_program(name, path ? path : "")) return p;
  }
  return std::nullopt;
}

// Kept apart from ChromiumHost and shared, so that the worker, reader and download threads can
// hold it while they run, even when the host object is already being destroyed.
struct ChromiumHost::Impl : std::enable_shared_from_this<ChromiumHost::Impl> {
  // `create` sets these two before the worker starts; they are read without a lock afterwards, so
  // they must not change later.
  std::weak_ptr<Shell> shell;
  ChromiumOptions options;

  // One running browser: its process, pipe, reader and the calls waiting for their answers.
  struct Browser {
    pid_t pid = -1;
    int to_fd = -1;
    int from_fd = -1;
    // A fresh temporary directory for each launch, deleted by `end_browser`; finished downloads
    // wait in its "downloads" folder.
    fs::path profile;
    ThreadHandle reader;
    // Set once an end has been asked for. It lets the reader leave a quiet pipe and keeps it from
    // logging the end as unexpected.
    std::atomic<bool> closing{false};
    // Set by the reader when the pipe is done. The process may still need reaping, which
    // `end_browser` does.
    std::atomic<bool> ended{false};
    // Held for one whole message, apart from `mu`, so that a slow write does not keep the reader
    // from finding callbacks.
    std::mutex write_mu;
    // Guards `next_id` and `pending`.
    std::mutex mu;
    uint64_t next_id = 1;
    // Called with the reply, or nullopt when the browser ended first.
    std::map<uint64_t, std::function<void(std::optional<Json>)>> pending;
  };

  // What is known of one webview's page. `target` names the tab for closing it and also equals the
  // id of its main frame; `session` addresses messages to it and identifies its events.
  struct Page {
    std::string target;
    std::string session;
    std::string url;
    std::string title;
    // False while `open` prepares the page. Until then loads and titles, such as those of the
    // initial about:blank, are not reported to the shell.
    bool armed = false;
  };

  // Shared between the reader, which stores the final state, and the download's thread, which
  // waits for it. `mu` here guards `state` only; the other fields are set before the thread
  // starts.
  struct Download {
    std::string label;
    std::string url;
    std::string suggested;
    std::string state = "inProgress";
    std::mutex mu;
    std::condition_variable cv;
  };

  std::mutex life_mu;  // starts and stops of the browser, one at a time
  // Guards `browser`, `pages` and `downloads`. It is not recursive, so the label lookups and
  // `page_of`, which take it themselves, must be called without it.
  mutable std::mutex mu;
  std::shared_ptr<Browser> browser;
  std::map<std::string, Page> pages;  // by webview label
  std::map<std::string, std::shared_ptr<Download>> downloads;  // by the browser's id of the download

  // The ordered queue of page events for the shell.
  std::mutex q_mu;
  // The `_any` variant is needed for the wait that also wakes on a stop token.
  std::condition_variable_any q_cv;
  std::deque<std::function<void()>> queue;
  bool q_stop = false;
  bool worker_running = false;
  std::thread::id worker_id;

  void start_worker() {
    // Set before the thread exists: set afterwards, it could overwrite the false of a worker that
    // had already ended, and `stop_worker` would wait forever.
    worker_running = true;
    // The worker holds the host's state until it stops, so a task that drops the last owner is safe.
    auto started = spawn_named_thread("page-events", [self = shared_from_this(), this](std::stop_token stop) {
      run_worker(stop);
      std::lock_guard<std::mutex> g(q_mu);
      worker_running = false;
      q_cv.notify_all();
    });
    if (!started) {
      log::error(kChromiumTarget, "page event worker failed to start: {}", started.error());
      std::lock_guard<std::mutex> g(q_mu);
      worker_running = false;
    }
  }

  // Runs the queued tasks in order until a stop (the host's or the app's) finds the queue empty.
  void run_worker(const std::stop_token& stop) {
    {
      std::lock_guard<std::mutex> g(q_mu);
      worker_id = std::this_thread::get_id();
    }
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> g(q_mu);
        // Returns on a task, on `q_stop` or on the token. Because only an empty queue ends the
        // loop, tasks queued before the stop still run.
        q_cv.wait(g, stop, [&] { return q_stop || !queue.empty(); });
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      // Runs without `q_mu`, so a task may post further tasks or even stop the worker.
      task();
    }
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> g(q_mu);
      // After a stop, new tasks are dropped without notice, as no worker may be left to run them.
      if (q_stop) return;
      queue.push_back(std::move(task));
    }
    q_cv.notify_one();
  }

  // Waits for the worker to end, unless called from one of its own tasks.
  void stop_worker() {
    std::unique_lock<std::mutex> g(q_mu);
    q_stop = true;
    q_cv.notify_all();
    // A task that releases the last owner of the host ends up here on the worker itself; waiting
    // would then be waiting for its own return. The loop ends after the remaining tasks instead.
    if (worker_id == std::this_thread::get_id()) return;
    q_cv.wait(g, [&] { return !worker_running; });
  }

  static Status write_message(Browser& b, const Json& message) {
    // The replace handler turns invalid UTF-8 into a replacement character where `dump` would
    // otherwise throw. A NUL inside a string is written as an escape, so the byte added next is
    // the only real one and marks the end.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\0');
    // A large message may take several writes; the lock keeps another thread's message from
    // landing between its parts.
    std::lock_guard<std::mutex> g(b.write_mu);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(b.to_fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("the browser has ended");
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // Success means only that the message was written. With `on_reply`, the answer comes later on
  // the reader thread; without it, the answer finds no entry in `pending` and is dropped, errors
  // included.
  static Status send(const std::shared_ptr<Browser>& b, const std::string& method, Json params,
                     const std::string& session, std::function<void(std::optional<Json>)> on_reply) {
    if (!b || b->ended) return fail("the browser has ended");
    Json m = Json::object();
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> g(b->mu);
      id = b->next_id++;
      // Registered before the write, because the reader may receive the answer before the write
      // has even returned here.
      if (on_reply) b->pending[id] = std::move(on_reply);
    }
    m["id"] = id;
    m["method"] = method;
    m["params"] = std::move(params);
    if (!session.empty()) m["sessionId"] = session;
    if (auto st = write_message(*b, m); !st) {
      std::lock_guard<std::mutex> g(b->mu);
      // No answer can be expected for this id, so the entry goes and the caller learns of the
      // failure from the returned status.
      b->pending.erase(id);
      return st;
    }
    return {};
  }

  // Sends and waits for the answer: its result, or the browser's error text.
  static Result<Json> call(const std::shared_ptr<Browser>& b, const std::string& method, Json params,
                           const std::string& session = {}, std::chrono::milliseconds timeout = kCallTimeout) {
    // Shared with the callback, so an answer that comes after the timeout still has a promise to
    // fill, though nobody reads it. Never call this on the reader thread: it would wait for an
    // answer that only that thread can deliver.
    auto promise = std::make_shared<std::promise<std::optional<Json>>>();
    auto answer = promise->get_future();
    auto st = send(b, method, std::move(params), session,
                   [promise](std::optional<Json> reply) { promise->set_value(std::move(reply)); });
    if (!st) return fail(st.error());
    if (answer.wait_for(timeout) != std::future_status::ready) return fail(fmt::format("{}: no answer in time", method));
    auto reply = answer.get();
    if (!reply) return fail("the browser has ended");
    if (auto e = reply->find("error"); e != reply->end()) {
      return fail(fmt::format("{}: {}", method, e->is_object() ? e->value("message", e->dump()) : e->dump()));
    }
    return reply->value("result", Json::object());
  }

  std::optional<std::string> label_of_session(const std::string& session) const {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [label, p] : pages)
      if (p.session == session) return label;
    return std::nullopt;
  }
  std::optional<std::string> label_of_target(const std::string& target) const {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [label, p] : pages)
      if (p.target == target) return label;
    return std::nullopt;
  }

  void page_event(const std::string& label, const std::string& url, PageLoadPhase phase) {
    // The task holds the shell weakly and looks it up when it runs, so an event left in the queue
    // does not keep the shell alive.
    post([weak = shell, label, url, phase] {
      if (auto s = weak.lock()) s->page_loaded(label, url, phase);
    });
  }

  // Runs on the reader thread. A message with a known id goes to its callback; the rest are
  // events, told apart by method. Nothing here may wait for the browser, since no further message
  // is read until it returns.
  void dispatch(const std::shared_ptr<Browser>& b, Json m) {
    if (auto id = m.find("id"); id != m.end() && id->is_number_unsigned()) {
      std::function<void(std::optional<Json>)> cb;
      {
        std::lock_guard<std::mutex> g(b->mu);
        auto it = b->pending.find(id->get<uint64_t>());
        if (it == b->pending.end()) return;
        // Taken out under the lock but called after it, so that the callback may itself `send`,
        // which locks the same mutex.
        cb = std::move(it->second);
        b->pending.erase(it);
      }
      cb(std::move(m));
      return;
    }
    const std::string method = m.value("method", "");
    const std::string session = m.value("sessionId", "");
    const Json params = m.value("params", Json::object());
    if (method == "Page.frameNavigated") {
      const Json frame = params.value("frame", Json::object());
      // Only a subframe has a parent; its navigation does not change the webview's url.
      if (frame.contains("parentId")) return;
      auto label = label_of_session(session);
      if (!label) return;
      // The fragment arrives as a separate field: a url ending in "/doc" with the fragment "#top"
      // is joined to "/doc#top".
      std::string url = frame.value("url", "") + frame.value("urlFragment", "");
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = pages.find(*label);
        if (it == pages.end() || !it->second.armed) return;
        it->second.url = url;
        // Forgets the old page's title, so that a new page with the same title is still reported.
        it->second.title.clear();
      }
      page_event(*label, url, PageLoadPhase::Started);
    } else if (method == "Page.navigatedWithinDocument") {
      auto label = label_of_session(session);
      if (!label) return;
      std::lock_guard<std::mutex> g(mu);
      // A fragment or history change keeps the document, so the url is updated without a load
      // event. The frame id is compared with the target to leave out subframes.
      if (auto it = pages.find(*label); it != pages.end() && params.value("frameId", "") == it->second.target)
        it->second.url = params.value("url", it->second.url);
    } else if (method == "Page.loadEventFired") {
      auto label = label_of_session(session);
      if (!label) return;
      std::string url;
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = pages.find(*label);
        if (it == pages.end() || !it->second.armed) return;
        url = it->second.url;
      }
      page_event(*label, url, PageLoadPhase::Finished);
    } else if (method == "Runtime.bindingCalled") {
      if (params.value("name", "") != kTitleBinding) return;
      auto label = label_of_session(session);
      if (!label) return;
      const std::string title = params.value("payload", "");
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = pages.find(*label);
        if (it == pages.end() || !it->second.armed || it->second.title == title) return;
        it->second.title = title;
      }
      post([weak = shell, label = *label, title] {
        if (auto s = weak.lock()) s->page_title_changed(label, title);
      });
    } else if (method == "Page.downloadWillBegin" || method == "Browser.downloadWillBegin") {
      // An event without a session is matched by its frame. If that names no main frame, for
      // instance when a subframe started the download, the label is still certain when there is
      // just one webview.
      auto label = session.empty() ? label_of_target(params.value("frameId", "")) : label_of_session(session);
      if (!label) {
        std::lock_guard<std::mutex> g(mu);
        if (pages.size() == 1) label = pages.begin()->first;
      }
      if (label) begin_download(b, params.value("guid", ""), *label, params.value("url", ""),
                                params.value("suggestedFilename", ""));
    } else if (method == "Browser.downloadProgress" || method == "Page.downloadProgress") {
      const std::string state = params.value("state", "inProgress");
      // Only a final state is stored. It may come while the handler is still deciding; the
      // download's thread then finds it as soon as it looks.
      if (state == "inProgress") return;
      std::shared_ptr<Download> d;
      {
        std::lock_guard<std::mutex> g(mu);
        if (auto it = downloads.find(params.value("guid", "")); it != downloads.end()) d = it->second;
      }
      if (!d) return;
      {
        std::lock_guard<std::mutex> g(d->mu);
        d->state = state;
      }
      d->cv.notify_all();
    }
  }

  // Asks the webview's handler where the download goes, waits for the browser to finish it, moves the
  // file there and reports the outcome: on a thread of its own, since the handler may wait for a dialog.
  void begin_download(const std::shared_ptr<Browser>& b, const std::string& guid, const std::string& label,
                      const std::string& url, const std::string& suggested) {
    if (guid.empty()) return;
    auto d = std::make_shared<Download>();
    d->label = label;
    d->url = url;
    d->suggested = suggested;
    {
      std::lock_guard<std::mutex> g(mu);
      // The same download can be announced by both the Page and the Browser event; the second one
      // finds the id taken and starts no second thread.
      if (!downloads.emplace(guid, d).second) return;
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    spawn_named_thread("cdp-download", [weak, b, guid, d] {
      auto self = weak.lock();
      if (!self) return;
      auto sh = self->shell.lock();
      const std::string cleaned =
          self->options.clean_download_name ? self->options.clean_download_name(d->suggested) : d->suggested;
      NativeDownload req;
      req.kind = NativeDownload::Kind::Requested;
      req.url = d->url;
      req.destination = (self->options.download_dir / plain_file_name(cleaned)).string();
      // Without a shell nobody can accept the file, so the download is refused. `req.destination`
      // is read again after this call, so a place picked by the handler is the one used.
      const bool go = sh ? sh->webview_download(d->label, req) : false;
      if (!go) {
        (void)send(b, "Browser.cancelDownload", Json{{"guid", guid}}, {}, {});
      }
      std::string state;
      {
        std::unique_lock<std::mutex> g(d->mu);
        // A refused download waits here too, so that the browser is done with the file before what
        // is left of it is deleted. `stop_browser` also ends this wait, by setting "canceled".
        d->cv.wait(g, [&] { return d->state != "inProgress"; });
        state = d->state;
      }
      {
        std::lock_guard<std::mutex> g(self->mu);
        self->downloads.erase(guid);
      }
      // The browser stores each download under its id rather than its suggested name, as `launch`
      // asks with "allowAndName".
      const fs::path written = b->profile / "downloads" / guid;
      std::error_code ec;
      bool saved = false;
      if (go && state == "completed") {
        const fs::path dest(req.destination);
        fs::create_directories(dest.parent_path(), ec);
        fs::rename(written, dest, ec);
        if (ec) {
          ec.clear();
          // A rename cannot cross file systems, and the destination may well lie on another one
          // than the profile; then the file is copied.
          fs::copy_file(written, dest, fs::copy_options::overwrite_existing, ec);
          if (!ec) fs::remove(written, ec);
        }
        saved = !ec;
        if (ec) log::warn(kChromiumTarget, "download could not be moved to {}: {}", dest.string(), ec.message());
      }
      if (!saved) fs::remove(written, ec);
      // The handler that refused gets no second call; one that accepted hears of the outcome,
      // failure included.
      if (!go || !sh) return;
      NativeDownload done;
      done.kind = NativeDownload::Kind::Finished;
      done.url = d->url;
      done.destination = req.destination;
      if (saved) done.written_path = req.destination;
      done.success = saved;
      sh->webview_download(d->label, done);
    });
  }

  void read_loop(std::shared_ptr<Browser> b) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      pollfd p{b->from_fd, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        // Looked at only after 200 ms of silence, so messages still arriving are handled first. It
        // lets `end_browser` join this thread even if some process still holds the other end of
        // the pipe open.
        if (b->closing) break;
        continue;
      }
      ssize_t n = ::read(b->from_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      // One read may bring several messages and part of another. After `{a}`, NUL, `{b`, the first
      // is dispatched, and `{b` moves to the front of `buf` to be completed by the next read.
      for (size_t end; (end = buf.find('\0', start)) != std::string::npos; start = end + 1) {
        auto m = parse_json(std::string_view(buf).substr(start, end - start));
        if (m && m->is_object()) dispatch(b, std::move(*m));
      }
      buf.erase(0, start);
    }
    // Set before the waiting calls are collected, so that a `send` that checks it from now on is
    // refused instead of waiting for an answer.
    b->ended = true;
    std::map<uint64_t, std::function<void(std::optional<Json>)>> left;
    {
      std::lock_guard<std::mutex> g(b->mu);
      left.swap(b->pending);
    }
    // Called without the lock, each with nullopt; this is how a blocked `call` returns at once
    // rather than at its timeout.
    for (auto& [id, cb] : left) cb(std::nullopt);
    if (!b->closing) log::warn(kChromiumTarget, "the browser ended by itself");
  }

  Result<std::shared_ptr<Browser>> launch() {
    auto program = find_chromium(options.program);
    if (!program) return fail(std::string(kChromiumMissing));
    std::error_code ec;
    fs::create_directories(options.cache_dir, ec);
    std::string tmpl = (options.cache_dir / "chromium-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `tmpl` holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(fmt::format("side browser profile: {}", errno_text(errno)));
    auto b = std::make_shared<Browser>();
    b->profile = tmpl;
    fs::create_directories(b->profile / "downloads", ec);
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", errno_text(errno)));
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return fail(fmt::format("pipe: {}", errno_text(errno)));
    }
    // If, say, the write end of `from_child` were fd 3, placing `to_child`'s read end on 3 would
    // close it before it could be copied to 4.
    for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]}) *fd = high_fd(*fd);

    std::vector<std::string> args = {program->string(), "--headless=new", "--remote-debugging-pipe",
                                     "--user-data-dir=" + b->profile.string()};
    // Chromium refuses to run its sandbox as root.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    ChildStart plan;
    // Copied first, because the next line moves `args` away.
    plan.path = args.front();
    plan.argv = std::move(args);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) plan.env.emplace_back(*e);
    // Standard input and output go to /dev/null. The child reads commands on 3 and writes answers
    // and events on 4.
    plan.fds = {{ChildFd::Kind::OpenNull, -1, 0, O_RDONLY},
                {ChildFd::Kind::OpenNull, -1, 1, O_WRONLY},
                {ChildFd::Kind::OpenNull, -1, 2, O_WRONLY},
                {ChildFd::Kind::Dup, to_child[0], 3, 0},
                {ChildFd::Kind::Dup, from_child[1], 4, 0}};
    plan.close_from = 5;  // the two pipes are all it is given
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&plan.default_signals, sig);
    // Its own process group, so that its helpers can be ended with it.
    plan.new_process_group = true;
    int rc = 0;
    {
      OwnChildStart own;
      auto started = start_child(plan);
      if (started) {
        b->pid = *started;
        own.note(b->pid);
      } else {
        rc = started.error();
      }
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child's ends are closed here by now. Were this process to keep its copy of the answer
    // pipe's write end, `read_loop` would never see end of file when the browser exits.
    b->to_fd = to_child[1];
    b->from_fd = from_child[0];
    if (rc != 0) {
      ::close(b->to_fd);
      ::close(b->from_fd);
      fs::remove_all(b->profile, ec);
      return fail(fmt::format("side browser: chromium did not start: {}", errno_text(rc)));
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    auto reader = spawn_named_thread("chromium-read", [weak, b] {
      // The weak pointer becomes a strong one for as long as the loop runs, so the host's state
      // outlives the reader.
      if (auto self = weak.lock()) self->read_loop(b);
    });
    if (!reader) {
      end_browser(b);
      return fail(fmt::format("side browser: chromium did not start: {}", reader.error()));
    }
    b->reader = std::move(*reader);
    // Needs the reader running, as it delivers the answer. A program that starts but quits at
    // once, or does not speak the protocol, is found out here.
    auto version = call(b, "Browser.getVersion", Json::object(), {}, kStartTimeout);
    if (!version) {
      end_browser(b);
      return fail(fmt::format("side browser: chromium did not start: {}", version.error()));
    }
    const fs::path download_path = b->profile / "downloads";
    // `eventsEnabled` brings the download events that `dispatch` handles; without them a
    // download's thread would never start.
    if (auto st = call(b, "Browser.setDownloadBehavior",
                       Json{{"behavior", "allowAndName"}, {"downloadPath", download_path.string()}, {"eventsEnabled", true}});
        !st) {
      end_browser(b);
      return fail(fmt::format("side browser: {}", st.error()));
    }
    log::info(kChromiumTarget, "side browser started: {} (pid {})", program->string(), b->pid);
    return b;
  }

  // Asks the browser to quit, then ends whatever of its process group is left, and reaps it.
  void end_browser(const std::shared_ptr<Browser>& b) {
    b->closing = true;
    if (!b->ended) (void)send(b, "Browser.close", Json::object(), {}, {});
    const auto until = std::chrono::steady_clock::now() + kQuitTimeout;
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < until) {
      // With WNOHANG, waitid also returns 0 when the child is still running; `si_pid` staying zero
      // is what tells the two cases apart. WNOWAIT leaves the exited process unreaped.
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(b->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The leader is not reaped yet, so the group id still names this browser's processes only.
    ::killpg(b->pid, SIGKILL);
    while (::waitpid(b->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    own_child_reaped(b->pid);
    // The rest of the group got the kill too, and its number is not given out while a member lives: the
    // browser has ended once none does (those adopted are reaped by the orphan reaper).
    const auto gone_by = std::chrono::steady_clock::now() + kQuitTimeout;
    while (group_has_living_member(b->pid) && std::chrono::steady_clock::now() < gone_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Not joinable when `launch` gave up before the reader was stored. The pipe is closed only
    // after the join, so the reader never polls a number that has been reused.
    if (b->reader.joinable()) b->reader.join();
    ::close(b->to_fd);
    ::close(b->from_fd);
    std::error_code ec;
    // Done last, when the group's processes have had time to go, since a living one could still
    // write into the folder.
    fs::remove_all(b->profile, ec);
    log::info(kChromiumTarget, "side browser ended (pid {})", b->pid);
  }

  Result<std::shared_ptr<Browser>> running() {
    // Held through the launch, so that two webviews opened at once share one browser: the second
    // waits and finds it running.
    std::lock_guard<std::mutex> life(life_mu);
    {
      std::lock_guard<std::mutex> g(mu);
      if (browser && !browser->ended) return browser;
    }
    std::shared_ptr<Browser> old;
    {
      std::lock_guard<std::mutex> g(mu);
      old = std::exchange(browser, nullptr);
      // These pages died with the old browser; their sessions mean nothing to the next one.
      pages.clear();
    }
    if (old) end_browser(old);
    auto b = launch();
    if (!b) return b;
    std::lock_guard<std::mutex> g(mu);
    browser = *b;
    return *b;
  }

  void stop_browser() {
    std::lock_guard<std::mutex> life(life_mu);
    std::shared_ptr<Browser> b;
    std::map<std::string, std::shared_ptr<Download>> left;
    {
      std::lock_guard<std::mutex> g(mu);
      b = std::exchange(browser, nullptr);
      pages.clear();
      // Copied, not taken: each download's thread removes its own entry once it wakes.
      left = downloads;
    }
    for (auto& [guid, d] : left) {
      {
        std::lock_guard<std::mutex> g(d->mu);
        // A state that is already final stays as it is. "canceled" is not "completed", so a
        // waiting thread reports no saved file.
        if (d->state == "inProgress") d->state = "canceled";
      }
      d->cv.notify_all();
    }
    if (b) end_browser(b);
  }

  Result<std::pair<std::shared_ptr<Browser>, Page>> page_of(const std::string& label) const {
    std::lock_guard<std::mutex> g(mu);
    auto it = pages.find(label);
    if (it == pages.end() || !browser) return fail(fmt::format("webview `{}` has no page", label));
    // Returns copies, so the caller can send without holding `mu`. The webview may be closed in
    // the meantime.
    return std::make_pair(browser, it->second);
  }
};

std::shared_ptr<ChromiumHost> ChromiumHost::create(std::weak_ptr<Shell> shell, ChromiumOptions options) {
  auto host = std::shared_ptr<ChromiumHost>(new ChromiumHost());
  // Must be owned by a shared_ptr before `start_worker`, which calls `shared_from_this`.
  host->impl_ = std::make_shared<Impl>();
  host->impl_->shell = std::move(shell);
  if (options.cache_dir.empty()) options.cache_dir = app_home_dir() / "cache";
  if (options.download_dir.empty()) options.download_dir = app_home_dir() / "cache" / "side-browser-downloads";
  host->impl_->options = std::move(options);
  host->impl_->start_worker();
  return host;
}

ChromiumHost::~ChromiumHost() {
  if (!impl_) return;
  // The browser goes first, so that events its reader posts while ending still reach the worker;
  // `stop_worker` then lets the queue run empty.
  impl_->stop_browser();
  impl_->stop_worker();
}

Status ChromiumHost::open(const std::string& label, const std::string& url, const std::vector<std::string>& init_scripts) {
  auto b = impl_->running();
  if (!b) return fail(b.error());
  // Starts on about:blank, so that the binding and scripts are in place before the real url loads;
  // scripts added later would miss its first document.
  auto target = Impl::call(*b, "Target.createTarget", Json{{"url", "about:blank"}});
  if (!target) return fail(target.error());
  const std::string target_id = target->value("targetId", "");
  auto attached = Impl::call(*b, "Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}});
  if (!attached) {
    (void)Impl::send(*b, "Target.closeTarget", Json{{"targetId", target_id}}, {}, {});
    return fail(attached.error());
  }
  Impl::Page page;
  page.target = target_id;
  page.session = attached->value("sessionId", "");
  page.url = url;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Entered before Page.enable, so that events of this session already find their label.
    impl_->pages[label] = page;
  }
  auto ready = Impl::call(*b, "Page.enable", Json::object(), page.session);
  // Each step runs only if the one before succeeded, and `ready` keeps the first error.
  if (ready) ready = Impl::call(*b, "Runtime.enable", Json::object(), page.session);
  if (ready) ready = Impl::call(*b, "Runtime.addBinding", Json{{"name", kTitleBinding}}, page.session);
  if (ready)
    ready = Impl::call(*b, "Page.addScriptToEvaluateOnNewDocument", Json{{"source", kTitleObserver}}, page.session);
  for (const auto& script : init_scripts) {
    if (!ready) break;
    ready = Impl::call(*b, "Page.addScriptToEvaluateOnNewDocument", Json{{"source", main_frame_only(script)}},
                       page.session);
  }
  if (!ready) {
    close(label);
    return fail(ready.error());
  }
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Looked up again, because another thread may have closed the webview during the calls above.
    if (auto it = impl_->pages.find(label); it != impl_->pages.end()) it->second.armed = true;
  }
  // Comes after arming, so the first load is reported. The result covers only the sending; how the
  // load goes is told by the page events.
  return Impl::send(*b, "Page.navigate", Json{{"url", url}}, page.session, {});
}

Status ChromiumHost::navigate(const std::string& label, const std::string& url) {
  auto p = impl_->page_of(label);
  if (!p) return fail(p.error());
  return Impl::send(p->first, "Page.navigate", Json{{"url", url}}, p->second.session, {});
}

Status ChromiumHost::reload(const std::string& label) {
  auto p = impl_->page_of(label);
  if (!p) return fail(p.error());
  return Impl::send(p->first, "Page.reload", Json::object(), p->second.session, {});
}

// An unknown label is ignored, so closing twice does no harm. The entry is erased first, and
// events still on their way then find no label.
void ChromiumHost::close(const std::string& label) {
  std::shared_ptr<Impl::Browser> b;
  std::string target;
  bool last = false;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->pages.find(label);
    if (it == impl_->pages.end()) return;
    target = it->second.target;
    impl_->pages.erase(it);
    b = impl_->browser;
    last = impl_->pages.empty();
  }
  // The browser quits with the last webview.
  if (last) {
    // Called after `mu` is released, since it locks that mutex itself.
    impl_->stop_browser();
  } else if (b) {
    (void)Impl::send(b, "Target.closeTarget", Json{{"targetId", target}}, {}, {});
  }
}

// `respond` gets JSON text: `1+1` gives `2` and the string a gives `"a"` with its quotes. An
// undefined result, an exception or a protocol error gives an empty string. It runs on the reader
// thread, so it must not wait for another answer from the browser.
Status ChromiumHost::eval(const std::string& label, const std::string& script, ScriptResponder respond) {
  auto p = impl_->page_of(label);
  if (!p) return fail(p.error());
  return Impl::send(p->first, "Runtime.evaluate", Json{{"expression", script}, {"returnByValue", true}},
                    p->second.session, [respond = std::move(respond)](std::optional<Json> reply) {
                      // A browser that ended answers nothing: the caller's wait ends unanswered.
                      if (!reply) return;
                      const Json result = reply->value("result", Json::object());
                      if (reply->contains("error") || result.contains("exceptionDetails")) {
                        respond("");
                        return;
                      }
                      // Two nested fields share the name: the outer "result" is the command's
                      // answer, the inner one describes the value of the script.
                      const Json value = result.value("result", Json::object());
                      if (value.value("type", "") == "undefined") {
                        respond("");
                      } else if (auto v = value.find("value"); v != value.end()) {
                        respond(v->dump(-1, ' ', false, Json::error_handler_t::replace));
                      } else {
                        // NaN, infinities and big integers have no JSON text; JSON.stringify gives null.
                        respond(value.contains("unserializableValue") ? "null" : "");
                      }
                    });
}

// Leaves the worker running, so a later `open` can start a new browser.
void ChromiumHost::stop() { impl_->stop_browser(); }

std::optional<int> ChromiumHost::browser_pid() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A browser that ended by itself stays stored until the next start or stop, so `ended` has to be
  // checked as well.
  if (!impl_->browser || impl_->browser->ended) return std::nullopt;
  return impl_->browser->pid;
}

fs::path ChromiumHost::profile_dir() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Unlike the pid, still given for a browser that ended by itself, as its folder remains until
  // `end_browser` runs.
  return impl_->browser ? impl_->browser->profile : fs::path();
}

}  // namespace morvet::platform
