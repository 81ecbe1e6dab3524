// The body of a streamed HTTP answer: chunks its producer writes from any thread, held in a bounded
// queue until the server's connection takes them.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace morvet::net {

// The body of a streamed answer, written by its producer from any thread and sent as chunks. At most
// `max_queued` bytes wait for the socket, so a client that does not read holds the producer back
// instead of filling memory; the server's write limit then ends the connection.
class HttpBodyStream {
 public:
  explicit HttpBodyStream(size_t max_queued = 256 * 1024) : max_queued_(max_queued) {}
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;

  // Queues one chunk (an empty one is skipped), waiting while the queue is full; false once the
  // connection has gone or the body has ended.
  bool write(std::string chunk);
  // Ends the body with its last chunk; false when the connection has gone.
  bool finish();
  // Ends the body after what is queued, without its last chunk, so that the client sees a cut answer;
  // the connection closes. The producer ends every stream it opens, with this or `finish`.
  void abandon();

  // The server's side: what is queued, once there is something, and the connection's end.
  struct Piece {
    enum Kind { Data, Last, Cut } kind = Data;
    std::string data;
  };
  void next(std::function<void(Piece)> ready);
  void gone();

 private:
  enum class End { Open, Last, Cut, Gone };
  void hand_over(std::unique_lock<std::mutex>& lock);

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  End end_ = End::Open;
  std::function<void(Piece)> waiting_;
};

}  // namespace morvet::net
