// SPDX-License-Identifier: MIT
#include "web/server.h"

#include <microhttpd.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "os/tcp.h"

namespace korvane::web {
namespace {

using std::chrono::steady_clock;

// The library's own bound on each connection's memory: the request line and
// headers it reads (HeaderBytes and some slack, so that the exact bound is
// ours, with its 431) and the answer's headers and send buffer.
constexpr std::size_t ConnectionMemory = std::size_t{24} << 10;
// The library's messages and the refused connections go to the log at most this often.
constexpr auto LogEvery = std::chrono::seconds(10);
// The size of the blocks a stream is handed to the library in.
constexpr std::size_t StreamBlock = 4096;

// A request's state between the library's calls: its headers, then its body.
struct Pending {
  std::string target;  // the request line's target as sent: path and query
  // Tells the headers call from the later body calls; a null state cannot, as Target has usually
  // made the Pending before Access first runs.
  bool begun = false;
  Request request;
  // Stays set once the body has passed BodyBytes; the 413 is queued only when the body has ended.
  bool too_large = false;
  bool answered = false;
};

// An absent header and an empty one both come back as "", so a caller that must tell them apart
// looks the header up itself, as Access does for Origin.
std::string HeaderOf(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

// The request line and headers, as nearly as the library's parsed parts tell.
struct HeaderSize {
  std::size_t bytes = 0;
};
// Called once per header; "Host: a" adds 4 + 1 + 4 = 9, its size on the wire with the CRLF.
// Returning MHD_NO would end the walk early and leave the sum short.
MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char*,
                       std::size_t value_size) {
  static_cast<HeaderSize*>(cls)->bytes += key_size + value_size + 4;  // ": " and CRLF
  (void)key;
  return MHD_YES;
}

// Asks for one byte more than the limit, so that a file of exactly PemFileBytes passes while a
// larger one shows itself without being read whole. A short read is the normal case: gcount, not
// the stream's state, gives the size.
std::optional<std::string> ReadPem(const std::string& file, std::string* why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *why = "cannot read " + file + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text(PemFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > PemFileBytes) {
    *why = file + " is larger than " + std::to_string(PemFileBytes) + " bytes";
    return std::nullopt;
  }
  return text;
}

}  // namespace

// A stream's client: what is being sent, what waits, and whether its
// connection rests in the library (suspended: only a push resumes it).
struct Server::Client {
  Server* server = nullptr;
  MHD_Connection* connection = nullptr;
  // The text now being sent, of which offset bytes have been handed to the library. It has left
  // the queue, so it no longer counts toward the queue's limits.
  std::string current;
  std::size_t offset = 0;
  std::deque<std::string> queue;
  // The sum of the sizes in queue: Push adds an event's size, Read takes it off when the event
  // moves to current. The two must change together under mutex_.
  std::size_t bytes = 0;
  // Set by Read as it suspends. Push or Stop swaps it to false under mutex_, and the one that
  // found it true must resume the connection, so each suspension gets one resume.
  bool suspended = false;
  // Set by Push and not cleared again; the client stays in clients_ until Free, so code that walks
  // the list has to skip it.
  bool dropped = false;
};

// Nested in Server so that these plain functions, which the C library can call, still reach the
// private members through the cls pointer.
struct Server::Internals {
  // Copies the body into the library's response, because the answer is usually a temporary that is
  // gone before the bytes are sent. MHD_NO makes the library close the connection.
  static MHD_Result Queue(MHD_Connection* connection, const Response& answer) {
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    bool cache = false;
    for (const auto& [name, value] : answer.headers) {
      cache = cache || strcasecmp(name.c_str(), "Cache-Control") == 0;
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    // A route that set its own Cache-Control, in any letter case, keeps it; adding this one as
    // well would send two that disagree.
    if (!cache) MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    for (const auto& [name, value] : SecurityHeaders()) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Gives up only this function's reference; a queued response lives on until the library has
    // sent it.
    MHD_destroy_response(response);
    return queued;
  }

  // Runs several times for one request: first with the headers, then for each piece of the body,
  // last with *upload_size at 0, which is when the route is looked up. What must last between the
  // calls is kept in the Pending behind *state.
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* version, const char* upload, std::size_t* upload_size, void** state) {
    Server& server = *static_cast<Server*>(cls);
    try {
      auto* pending = static_cast<Pending*>(*state);
      if (pending == nullptr) {
        pending = new Pending;
        *state = pending;
      }
      if (!pending->begun) {
        pending->begun = true;
        // The headers are in, so the connection's deadline stops here; Completed starts it again
        // when the request ends.
        InRequest(server, connection, true);
        Request& request = pending->request;
        request.method = method;
        // Without Target's copy only the library's url is left, which carries no query.
        if (pending->target.empty()) pending->target = url;
        const auto path = DecodePath(pending->target);
        if (!path) {
          pending->answered = true;
          return Queue(connection, Text(400, "the path holds a broken escape or a control character"));
        }
        request.path = *path;
        const std::size_t question = pending->target.find('?');
        if (question != std::string::npos) request.query = pending->target.substr(question + 1);
        request.tls = server.tls();
        request.host = HeaderOf(connection, MHD_HTTP_HEADER_HOST);
        const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN);
        request.has_origin = origin != nullptr;
        request.origin = origin != nullptr ? origin : "";
        request.authorization = HeaderOf(connection, MHD_HTTP_HEADER_AUTHORIZATION);
        request.content_type = HeaderOf(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        request.last_event_id = HeaderOf(connection, "Last-Event-ID");
        // Starts the count with the request line: for "GET /a HTTP/1.1" that is 2 + 3 + 8 + 4 =
        // 17, the 4 being two spaces and the CRLF.
        HeaderSize size{pending->target.size() + std::strlen(method) + std::strlen(version) + 4};
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, CountHeader, &size);
        if (size.bytes > HeaderBytes) {
          pending->answered = true;
          return Queue(connection,
                       Text(431, "the request line and headers exceed " + std::to_string(HeaderBytes) + " bytes"));
        }
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // The length test comes first so that strtoul sees at most nine characters and cannot
        // overflow. "4096" goes on and "4097" is refused before the body is read; a body sent
        // without a Content-Length is measured as it arrives instead.
        if (length != nullptr && (std::strlen(length) > 9 || std::strtoul(length, nullptr, 10) > BodyBytes)) {
          pending->answered = true;
          return Queue(connection, Text(413, "a body is at most " + std::to_string(BodyBytes) + " bytes"));
        }
        // No answer yet: the library goes on to the body and calls again, even when there is none.
        return MHD_YES;
      }
      if (pending->answered) {
        *upload_size = 0;  // a refused request's body is dropped as it comes
        return MHD_YES;
      }
      if (*upload_size != 0) {
        std::string& body = pending->request.body;
        // With 4000 bytes held, a piece of 97 makes 4097 and is not kept, so the stored body never
        // exceeds BodyBytes. Zeroing *upload_size tells the library that the piece was consumed,
        // kept or not.
        if (body.size() + *upload_size > BodyBytes) {
          pending->too_large = true;
        } else {
          body.append(upload, *upload_size);
        }
        *upload_size = 0;
        return MHD_YES;
      }
      pending->answered = true;
      if (pending->too_large)
        return Queue(connection, Text(413, "a body is at most " + std::to_string(BodyBytes) + " bytes"));
      // The result points into routes_, which stays as the constructor set it, so the row outlives
      // the request.
      const Resolved resolved = Resolve(server.routes_, pending->request);
      if (resolved.route == nullptr) return Queue(connection, resolved.refusal);
      if (resolved.route->stream) return Stream(server, connection, *resolved.route, pending->request);
      // The handler runs on the library's one thread: while it works, no other connection is
      // served.
      return Queue(connection, resolved.route->handler(pending->request));
    } catch (...) {
      // Out of memory or a handler's failure: this request, not the listener.
      return Queue(connection, Text(500, "the gateway could not answer"));
    }
  }

  // Turns the connection into an open-ended answer that Read fills and Free cleans up. The client
  // belongs to the unique_ptr until the response exists, then to the response; clients_ only
  // refers to it.
  static MHD_Result Stream(Server& server, MHD_Connection* connection, const Route& route, const Request& request) {
    auto client = std::make_unique<Client>();
    client->server = &server;
    client->connection = connection;
    // Called without mutex_ held, so a route's function may itself call StreamClients, which takes
    // that lock.
    const Event first = route.stream(request);
    client->current = "retry: 2000\n\n" + FormatEvent(first.name, first.data);
    {
      std::lock_guard<std::mutex> lock(server.mutex_);
      // A stop that begins after this check is still noticed: Read looks at stopping_ before it
      // sends or suspends.
      if (server.stopping_) return Queue(connection, Text(503, "the gateway is stopping"));
    }
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, StreamBlock, Read, client.get(), Free);
    if (response == nullptr) return MHD_NO;
    Client* owned = client.release();  // Free deletes it with the response
    {
      std::lock_guard<std::mutex> lock(server.mutex_);
      // From here on pushes reach the client. Its first event is already in current, so it goes
      // out ahead of them.
      server.clients_.push_back(owned);
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    for (const auto& [name, value] : SecurityHeaders()) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // If queuing failed this drops the last reference and Free runs at once. Free locks mutex_, so
    // the lock must not be held here.
    MHD_destroy_response(response);
    return queued;
  }

  // The library asks here for the stream's next bytes. The position it passes is ignored, since
  // offset already tells what was sent.
  static ssize_t Read(void* cls, std::uint64_t, char* buffer, std::size_t most) {
    Client& client = *static_cast<Client*>(cls);
    Server& server = *client.server;
    std::lock_guard<std::mutex> lock(server.mutex_);
    if (server.stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
    if (client.dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (client.offset == client.current.size()) {
      client.current.clear();
      client.offset = 0;
      if (!client.queue.empty()) {
        client.current = std::move(client.queue.front());
        client.queue.pop_front();
        client.bytes -= client.current.size();
      }
    }
    if (client.current.empty()) {
      // Nothing to send: the connection rests until a push resumes it.
      client.suspended = true;
      // Suspended while mutex_ is still held: a push sees the flag only after the suspension has
      // been made, so its resume cannot come first and be lost.
      MHD_suspend_connection(client.connection);
      return 0;
    }
    // With 5000 bytes in current and room for 4096, this call sends 4096 and the next one 904.
    const std::size_t n = std::min(most, client.current.size() - client.offset);
    std::copy_n(client.current.data() + client.offset, n, buffer);
    client.offset += n;
    return static_cast<ssize_t>(n);
  }

  // The library calls this when the response's last reference goes. The client leaves clients_
  // under mutex_ before it is deleted, so a walk of the list never meets a freed one.
  static void Free(void* cls) {
    auto* client = static_cast<Client*>(cls);
    Server& server = *client->server;
    {
      std::lock_guard<std::mutex> lock(server.mutex_);
      std::erase(server.clients_, client);
    }
    delete client;
  }

  // The first the listener hears of a request: its target as sent.
  static void* Target(void*, const char* uri, MHD_Connection*) {
    // An exception must not travel through the C library's frames, so a failure becomes a null
    // state.
    try {
      auto* pending = new Pending;
      pending->target = uri;
      return pending;
    } catch (...) {
      return nullptr;  // Access makes one, without the query
    }
  }

  // Connections beyond MostConnections are closed as they are accepted.
  static MHD_Result Admit(void* cls, const sockaddr*, socklen_t) {
    Server& server = *static_cast<Server*>(cls);
    if (server.open_ < MostConnections) return MHD_YES;
    const auto now = steady_clock::now();
    std::string line;
    {
      std::lock_guard<std::mutex> lock(server.log_mutex_);
      // Every refusal is counted, also those that log nothing; the next line that is written
      // reports the sum and resets it.
      ++server.refused_;
      if (now - server.said_full_ < LogEvery) return MHD_NO;
      server.said_full_ = now;
      line = "web: " + std::to_string(MostConnections) + " connections are open; closing new ones (" +
             std::to_string(std::exchange(server.refused_, 0)) + " closed since this was last said)";
    }
    // Called after the lock is released, so a slow log does not hold up other threads. The log
    // function is reached from more than one thread and has to allow for that.
    server.log_(line);
    return MHD_NO;
  }

  static void Connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    Server& server = *static_cast<Server*>(cls);
    std::lock_guard<std::mutex> lock(server.watch_mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      // Counted before the watch is stored, so open_ stays right even when storing it fails.
      ++server.open_;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      Watch watch;
      watch.fd = info != nullptr ? info->connect_fd : -1;
      watch.since = steady_clock::now();
      try {
        server.watched_.emplace_back(connection, watch);
      } catch (...) {
        // Out of memory: this connection has only the idle timeout.
      }
    }
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      --server.open_;
      std::erase_if(server.watched_, [connection](const auto& entry) { return entry.first == connection; });
    }
  }

  // A request began (its headers are in) or ended: the connection's deadline stops or starts again.
  static void InRequest(Server& server, MHD_Connection* connection, bool in_request) {
    std::lock_guard<std::mutex> lock(server.watch_mutex_);
    for (auto& [key, watch] : server.watched_) {
      if (key != connection) continue;
      watch.in_request = in_request;
      watch.since = steady_clock::now();
    }
  }

  // Ends one request, not the connection: a kept-alive connection gets a fresh deadline for its
  // next request. The state may be null, which delete accepts.
  static void Completed(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
    InRequest(*static_cast<Server*>(cls), connection, false);
  }

  static void Logger(void* cls, const char* format, va_list arguments) {
    Server& server = *static_cast<Server*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    const auto now = steady_clock::now();
    std::string line;
    {
      std::lock_guard<std::mutex> lock(server.log_mutex_);
      // A message inside the interval is only counted and its text is lost. With messages at 0, 3,
      // 7 and 12 seconds, the first and last are logged, the last with "and 2 more".
      if (now - server.said_other_ < LogEvery) {
        ++server.unsaid_;
        return;
      }
      server.said_other_ = now;
      line = "web: " + message;
      if (const std::uint64_t more = std::exchange(server.unsaid_, 0); more > 0)
        line += " (and " + std::to_string(more) + " more messages of the HTTP library since the last one)";
    }
    server.log_(line);
  }
};

Server::Server(Options options, Routes routes, Log log)
    : options_(std::move(options)), routes_(std::move(routes)), log_(std::move(log)) {}

Server::~Server() {
  Stop();
  // Start gives the socket to the library or closes it, so it is still held here only if Start was
  // left halfway by an exception.
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool Server::Start(std::string* why) {
  const std::string where = "cannot listen for HTTP on " + options_.listen + ": ";
  std::string reason;
  const auto address = ParseListen(options_.listen, &reason);
  if (!address) {
    *why = where + reason;
    return false;
  }
  if (options_.cert_file.empty() != options_.key_file.empty()) {
    *why = where + "HTTPS needs both a certificate and a key file";
    return false;
  }
  if (tls()) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      *why = where + "the HTTP library was built without TLS";
      return false;
    }
    auto cert = ReadPem(options_.cert_file, &reason);
    // The key is read only after the certificate succeeded, so reason holds the first failure.
    auto key = cert ? ReadPem(options_.key_file, &reason) : std::nullopt;
    if (!cert || !key) {
      *why = where + reason;
      return false;
    }
    cert_ = std::move(*cert);
    key_ = std::move(*key);
  }
  const auto listener = tcp::ListenTcp(address->host, address->port,
                                       {.backlog = static_cast<int>(MostConnections), .non_blocking = true}, &reason);
  if (!listener) {
    *why = where + reason;
    return false;
  }
  listen_fd_ = listener->fd;
  port_ = listener->port;

  // Read's suspending needs MHD_ALLOW_SUSPEND_RESUME, and Logger gets its messages through
  // MHD_USE_ERROR_LOG.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (tls()) flags |= MHD_USE_TLS;
  // The logger first: the library says so of any message before it.
  std::vector<MHD_OptionItem> items{
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Internals::Logger), this},
      {MHD_OPTION_LISTEN_SOCKET, listen_fd_, nullptr},
      // The library's own limit stops it accepting, which would leave the
      // next clients waiting in the backlog: Admit closes them instead.
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(2 * MostConnections), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Internals::Connection), this},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Internals::Target), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(IdleSeconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(ConnectionMemory), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Internals::Completed), this},
  };
  if (tls()) {
    // Passed as bare pointers without a length, so the text must end in a NUL, as std::string's
    // does; being members, the strings outlast the daemon.
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert_.data()});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, &Internals::Admit, this, &Internals::Access, this, MHD_OPTION_ARRAY,
                             items.data(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    close(std::exchange(listen_fd_, -1));
    *why = where + (tls() ? "the HTTP library refused it (is " + options_.cert_file + " a certificate and " +
                                options_.key_file + " its key, both PEM?)"
                          : std::string("the HTTP library could not start"));
    return false;
  }
  listen_fd_ = -1;  // the library's now: MHD_stop_daemon closes it
  {
    // Matters when the server is started again: the Stop before it left the flag true.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  try {
    heartbeat_ = std::thread([this] { Heartbeats(); });
  } catch (...) {
    Stop();
    *why = where + "cannot start a thread";
    return false;
  }
  return true;
}

// Must not be called from a handler or a stream function: it waits for the library's thread, which
// would be waiting for itself.
void Server::Stop() {
  if (daemon_ == nullptr) return;
  std::vector<MHD_Connection*> resting;
  {
    // Taken before mutex_, the same order as in Push; the opposite order in either place could
    // deadlock.
    std::lock_guard<std::mutex> resume(resume_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (Client* client : clients_) {
        if (std::exchange(client->suspended, false)) resting.push_back(client->connection);
      }
    }
    wake_.notify_all();
    // The library must not be stopped with a connection suspended: each ends its stream first.
    for (MHD_Connection* connection : resting) MHD_resume_connection(connection);
  }
  // Joined with no lock held: the heartbeat thread may be inside Push, waiting for resume_mutex_.
  if (heartbeat_.joinable()) heartbeat_.join();
  MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
  daemon_ = nullptr;
}

void Server::Broadcast(std::string_view event, std::string_view data) { Push(FormatEvent(event, data), false); }

std::size_t Server::StreamClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const Client* client : clients_) n += !client->dropped;
  return n;
}

void Server::Push(const std::string& text, bool heartbeat) {
  std::lock_guard<std::mutex> resume(resume_mutex_);
  std::vector<MHD_Connection*> wake;
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    for (Client* client : clients_) {
      if (client->dropped) continue;
      // A heartbeat only where nothing else waits: a busy stream is alive.
      if (heartbeat && (!client->queue.empty() || client->offset < client->current.size())) continue;
      // With 256 events waiting the next one drops the client, as does one that would take the
      // bytes past 262144. A single event above that size drops even a client with an empty queue.
      if (client->queue.size() >= StreamQueueEvents || client->bytes + text.size() > StreamQueueBytes) {
        // It stopped reading: its queue goes now, its connection with the next write or the idle timeout.
        client->dropped = true;
        client->queue.clear();
        client->bytes = 0;
        ++dropped;
      } else {
        client->queue.push_back(text);
        client->bytes += text.size();
      }
      // A client dropped just now is woken too, because only a running Read can end its stream.
      if (std::exchange(client->suspended, false)) wake.push_back(client->connection);
    }
  }
  // Done after mutex_ is released, which Read needs, but under resume_mutex_, which keeps Stop
  // from reaching MHD_stop_daemon meanwhile.
  for (MHD_Connection* connection : wake) MHD_resume_connection(connection);
  // The log function runs with resume_mutex_ held here, so it must not call Broadcast or Stop.
  if (dropped > 0)
    log_("web: dropped " + std::to_string(dropped) + " event stream client(s) whose queue was full (not reading)");
}

void Server::Heartbeats() {
  // Linux allows 15 characters in a thread's name and refuses a longer one.
  pthread_setname_np(pthread_self(), "web:heartbeat");
  // Late requests are looked for each second, the streams' heartbeat every HeartbeatEvery.
  auto next_beat = steady_clock::now() + HeartbeatEvery;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    if (stopping_) break;
    // CloseLate and Push run unlocked: Push takes mutex_ itself, and locking it twice on one
    // thread would hang.
    lock.unlock();
    CloseLate();
    if (steady_clock::now() >= next_beat) {
      // Counted from now, not from the missed time, so a delayed beat is not followed by a burst
      // of them.
      next_beat = steady_clock::now() + HeartbeatEvery;
      Push(": keep-alive\n\n", true);
    }
    lock.lock();
  }
}

void Server::CloseLate() {
  const auto now = steady_clock::now();
  std::uint64_t closed = 0;
  {
    // Under the lock the socket is still the connection's: the library says
    // a connection is closed before it closes its socket.
    std::lock_guard<std::mutex> lock(watch_mutex_);
    for (auto& [connection, watch] : watched_) {
      // The check runs about once a second, so a limit of 30 seconds closes a connection a little
      // after the 30th.
      if (watch.in_request || watch.fd < 0 || now - watch.since < options_.request_within) continue;
      // The library sees the end of the stream and closes the connection itself.
      shutdown(watch.fd, SHUT_RDWR);
      // The entry stays until the library reports the close; with its old time the next pass would
      // count the same connection again.
      watch.since = now;
      ++closed;
    }
  }
  if (closed == 0) return;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    // Closings that come too soon after a log line are carried over: 3 logged at 0 s, 2 at 4 s and
    // 1 at 11 s give a second line that says 3.
    late_ += closed;
    if (now - said_late_ < LogEvery) return;
    said_late_ = now;
    line = "web: closed " + std::to_string(std::exchange(late_, 0)) +
           " connection(s) that sent no whole request within " + std::to_string(options_.request_within.count()) + " s";
  }
  log_(line);
}

}  // namespace korvane::web
