// bench-upstream: the scriptable HTTP upstream of the benchmarks.
//   GET  /bytes?n=N          N bytes of text, streamed in 64 KiB pieces
//   POST /echo               "ok" (small request round trips)
//   GET  /sse?n=N&ms=M       N events, one every M ms; each carries its send
//                            time as "data: t=<unix nanoseconds>"
//   POST /chat               "ok:<body length>"
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = argc > 1 ? atoi(argv[1]) : 3431;
  httplib::Server srv;
  // One thread per open stream: thousands of event streams stay open at once.
  srv.new_task_queue = [] { return new httplib::ThreadPool(4096); };
  srv.set_keep_alive_max_count(1000000);
  // Head and body go out in separate writes; without this, Nagle holds
  // the body for the client's delayed ACK (about 40 ms per request).
  srv.set_tcp_nodelay(true);
  srv.set_payload_max_length(size_t(1) << 31);
  std::string chunk(65536, 'x');
  for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = '\n';
  srv.Get("/bytes", [&](const httplib::Request& r, httplib::Response& w) {
    size_t n = r.has_param("n") ? std::stoull(r.get_param_value("n")) : 1 << 20;
    w.set_content_provider(n, "application/octet-stream",
                           [&chunk](size_t off, size_t len, httplib::DataSink& sink) {
                             size_t k = std::min(len, chunk.size());
                             return sink.write(chunk.data(), k);
                           });
  });
  srv.Post("/echo", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("ok", "text/plain");
  });
  srv.Post("/chat", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content("ok:" + std::to_string(r.body.size()), "text/plain");
  });
  srv.Get("/sse", [](const httplib::Request& r, httplib::Response& w) {
    int n = r.has_param("n") ? std::stoi(r.get_param_value("n")) : 100;
    int ms = r.has_param("ms") ? std::stoi(r.get_param_value("ms")) : 50;
    w.set_chunked_content_provider("text/event-stream", [n, ms](size_t, httplib::DataSink& sink) {
      for (int i = 1; i <= n; i++) {
        auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
        std::string ev = "id: " + std::to_string(i) + "\ndata: t=" + std::to_string(t) + "\n\n";
        if (!sink.write(ev.data(), ev.size())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
      sink.done();
      return true;
    });
  });
  // Thousands of streams connect at once: the library listens with a
  // backlog of 5, which drops most of their handshakes into SYN retries
  // (seconds each, or errors). Listening again only raises the backlog.
  int lfd = -1;
  srv.set_socket_options([&lfd](socket_t sock) {
    httplib::default_socket_options(sock);
    lfd = sock;
  });
  if (!srv.bind_to_port(host, port) || ::listen(lfd, 4096) != 0) return 1;
  fprintf(stderr, "bench-upstream on %s:%d\n", host.c_str(), port);
  return srv.listen_after_bind() ? 0 : 1;
}
