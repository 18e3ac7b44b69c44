// SPDX-License-Identifier: MIT
#include "korvane/lines/network_line.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "korvane/lines/telnet.h"
#include "os/descriptors.h"
#include "os/serial_port.h"
#include "os/ticks.h"

namespace korvane {

namespace {

// The longest a write may make no progress before it is given up.
constexpr int WriteStallMs = 1000;
// The most one receive takes from the socket after a wait.
constexpr std::size_t ReceiveChunk = 4096;
// At most this many receives of stale input before a frame.
constexpr int MaxStaleReads = 64;

void NapMs(std::uint32_t ms) { ::poll(nullptr, 0, static_cast<int>(ms)); }

bool Gone(int error) { return error != EAGAIN && error != EWOULDBLOCK && error != EINTR; }

// Waits for a non-blocking connect to finish; the socket's error, or
// ETIMEDOUT when `ms` passed first.
int FinishConnect(int fd, std::uint32_t ms) {
  const int ready = fds::WaitFd(fd, POLLOUT, ms);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// A connected, non-blocking TCP socket with TCP_NODELAY, or -1 with the
// reason in `why` (and `*timed_out` true when the time ran out).
int Connect(const LineUrl& url, std::string* why, bool* timed_out) {
  *timed_out = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(url.port);
  if (const int error = ::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &found); error != 0) {
    if (why != nullptr) *why = "cannot resolve " + url.host + ": " + ::gai_strerror(error);
    return -1;
  }
  const ticks::Deadline deadline(ticks::TickCount(), ConnectTimeoutMs);
  int last_error = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    const std::uint32_t now = ticks::TickCount();
    if (deadline.Reached(now)) {
      last_error = ETIMEDOUT;
      break;
    }
    fd = fds::AboveStandardStreams(
        ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int error = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      error = errno == EINPROGRESS ? FinishConnect(fd, deadline.UntilExpired(now)) : errno;
    }
    if (error != 0) {
      last_error = error;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    *timed_out = last_error == ETIMEDOUT;
    if (why != nullptr) {
      *why = last_error == ETIMEDOUT ? "no answer within " + std::to_string(ConnectTimeoutMs) + " ms"
                                     : std::string(std::strerror(last_error));
    }
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One TCP connection, and what both kinds of network line do on it.
class Socket {
 public:
  explicit Socket(int fd) noexcept : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool lost() const noexcept { return lost_; }
  int fd() const noexcept { return fd_; }

  // In a forked child: this process's copy of the socket goes, without a
  // shutdown, so that the connection ends when the opener closes it.
  void Forsake() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    lost_ = true;
  }

  // The serial layer's write loop, through send(2) (no SIGPIPE); an error
  // other than a full buffer means the connection is gone.
  bool Send(std::string_view bytes) {
    int error = 0;
    const auto send = [](int fd, const char* data, std::size_t size) -> long {
      return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    if (fds::WriteAll(fd_, bytes, send, WriteStallMs, false, &error)) return true;
    if (error != 0) lost_ = true;
    return false;
  }

  // Bytes the kernel holds for reading; never blocks.
  std::uint32_t Available() const {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::uint32_t>(waiting);
  }

  // Up to `count` bytes (at most ReceiveChunk) that are there now; a
  // connection the peer closed or reset counts as lost.
  std::string Receive(std::size_t count) {
    if (count > buffer_.size()) count = buffer_.size();
    ssize_t got;
    do {
      got = ::recv(fd_, buffer_.data(), count, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0 || (got < 0 && Gone(errno))) lost_ = true;
    return std::string(buffer_.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  }

  // Blocks until the socket is readable or `ms` have passed; true when it is.
  // Readable with nothing to read means the peer closed or reset the
  // connection: the receive that follows finds it.
  bool WaitReadable(std::uint32_t ms) { return fds::WaitFd(fd_, POLLIN, ms) > 0; }

 private:
  int fd_;
  bool lost_ = false;
  std::array<char, ReceiveChunk> buffer_{};
};

// tcp://: the bytes of the line as they are. The wait reads what woke it
// straight away (one receive instead of asking for the count and then
// reading), and keeps it for ReadWaiting.
class TcpLine final : public Line {
 public:
  explicit TcpLine(int fd) : socket_(fd) {}

  bool Write(std::string_view bytes) override { return socket_.Send(bytes); }
  std::uint32_t BytesWaiting() override { return static_cast<std::uint32_t>(received_.size()) + socket_.Available(); }
  std::string Read() override { return ReadWaiting(BytesWaiting()); }
  std::string ReadWaiting(std::uint32_t count) override {
    std::string bytes = std::move(received_);
    received_.clear();
    if (count > bytes.size()) bytes += socket_.Receive(count - bytes.size());
    return bytes;
  }
  std::uint32_t WaitBytes(std::uint32_t milliseconds) override {
    if (received_.empty() && !socket_.lost()) {
      const ticks::Deadline deadline(ticks::TickCount(), milliseconds);
      if (socket_.WaitReadable(milliseconds)) received_ = socket_.Receive(ReceiveChunk);
      // Quiet until the end, or gone: a lost connection sleeps out the wait
      // instead of returning at once, so that the caller does not spin.
      if (received_.empty() && socket_.lost()) NapMs(deadline.UntilExpired(ticks::TickCount()));
    }
    return static_cast<std::uint32_t>(received_.size());
  }
  // One receive finds nothing (the connection is there), stale bytes, or a
  // connection the server closed or reset while the line was idle.
  bool DiscardInput(std::uint32_t* discarded) override {
    std::size_t taken = received_.size();
    received_.clear();
    for (int i = 0; i < MaxStaleReads && !socket_.lost(); ++i) {
      const std::size_t got = socket_.Receive(ReceiveChunk).size();
      taken += got;
      if (got == 0) break;
    }
    if (discarded != nullptr) *discarded = static_cast<std::uint32_t>(taken);
    return !socket_.lost();
  }
  bool Lost() noexcept override { return socket_.lost(); }
  void ForsakeInherited() noexcept override { socket_.Forsake(); }
  int IdleDescriptor() const noexcept override { return socket_.fd(); }

 private:
  Socket socket_;
  std::string received_;
};

// rfc2217://: Telnet with the COM Port Control Option. The data bytes the
// decoder takes out of the connection wait in `data_`; every count this line
// reports is of them alone.
class Rfc2217Line final : public Line {
 public:
  explicit Rfc2217Line(int fd)
      : socket_(fd),
        negotiator_({telnet::OptionBinary, telnet::OptionComPort},
                    {telnet::OptionBinary, telnet::OptionSuppressGoAhead}) {}

  // Negotiates the option and sets the line, within SettingsWindowMs.
  void Configure(std::int32_t baud) {
    const ticks::Deadline window(ticks::TickCount(), SettingsWindowMs);
    socket_.Send(negotiator_.Start());
    auto until = [&](auto done) {
      for (;;) {
        const std::uint32_t now = ticks::TickCount();
        if (done() || socket_.lost() || window.Reached(now)) return done();
        if (socket_.WaitReadable(window.UntilExpired(now))) Pump(true);
      }
    };
    const bool agreed = until([&] {
      return negotiator_.local_enabled(telnet::OptionComPort) || negotiator_.local_refused(telnet::OptionComPort);
    });
    if (!agreed || !negotiator_.local_enabled(telnet::OptionComPort)) return;
    std::string settings;
    if (baud > 0) settings += telnet::ComPortCommand(telnet::SetBaudRate, static_cast<std::uint32_t>(baud));
    settings += telnet::ComPortCommand(telnet::SetDataSize, static_cast<unsigned char>(8));
    settings += telnet::ComPortCommand(telnet::SetParity, telnet::ParityNone);
    settings += telnet::ComPortCommand(telnet::SetStopSize, telnet::StopBitsOne);
    settings += telnet::ComPortCommand(telnet::SetControl, telnet::ControlNoFlowControl);
    settings += telnet::ComPortCommand(telnet::SetControl, telnet::ControlDtrOff);
    settings += telnet::ComPortCommand(telnet::SetControl, telnet::ControlRtsOff);
    acknowledgements_ = 0;
    const int expected = baud > 0 ? 7 : 6;
    socket_.Send(settings);
    until([&] { return acknowledgements_ >= expected; });
  }

  bool Write(std::string_view bytes) override { return socket_.Send(telnet::Escape(bytes)); }
  std::uint32_t BytesWaiting() override {
    if (socket_.Available() > 0) Pump(false);
    return static_cast<std::uint32_t>(data_.size());
  }
  std::string Read() override { return ReadWaiting(BytesWaiting()); }
  std::string ReadWaiting(std::uint32_t count) override {
    const std::size_t take = count < data_.size() ? count : data_.size();
    std::string bytes = data_.substr(0, take);
    data_.erase(0, take);
    return bytes;
  }
  std::uint32_t WaitBytes(std::uint32_t milliseconds) override {
    const ticks::Deadline deadline(ticks::TickCount(), milliseconds);
    // Telnet commands alone wake the wait but bring no data: wait on.
    while (data_.empty() && !socket_.lost()) {
      const std::uint32_t now = ticks::TickCount();
      if (deadline.Reached(now) || !socket_.WaitReadable(deadline.UntilExpired(now))) break;
      Pump(true);
    }
    if (data_.empty() && socket_.lost()) NapMs(deadline.UntilExpired(ticks::TickCount()));
    return static_cast<std::uint32_t>(data_.size());
  }
  // As TcpLine's; Telnet commands among the stale bytes are still answered.
  bool DiscardInput(std::uint32_t* discarded) override {
    std::size_t taken = data_.size();
    data_.clear();
    for (int i = 0; i < MaxStaleReads && !socket_.lost(); ++i) {
      const std::string bytes = socket_.Receive(ReceiveChunk);
      if (bytes.empty()) break;
      Decode(bytes);
      taken += data_.size();
      data_.clear();
    }
    if (discarded != nullptr) *discarded = static_cast<std::uint32_t>(taken);
    return !socket_.lost();
  }
  bool Lost() noexcept override { return socket_.lost(); }
  void ForsakeInherited() noexcept override { socket_.Forsake(); }
  int IdleDescriptor() const noexcept override { return socket_.fd(); }

 private:
  // Takes what the socket holds (after poll said readable: at least one
  // receive, which finds a closed connection) through the decoder and answers
  // the negotiation it found.
  void Pump(bool readable) {
    std::uint32_t available = socket_.Available();
    if (available == 0 && !readable) return;
    if (available == 0) available = 1;
    Decode(socket_.Receive(available));
  }

  // Received bytes through the decoder: data onto data_, the negotiation
  // answered, acknowledgements counted.
  void Decode(const std::string& bytes) {
    events_.clear();
    decoder_.Feed(bytes, data_, events_);
    std::string answers;
    for (const telnet::Event& event : events_) {
      if (event.kind == telnet::Event::Kind::Negotiation) {
        answers += negotiator_.Answer(event.verb, event.option);
      } else if (event.option == telnet::OptionComPort && !event.payload.empty()) {
        const auto command = static_cast<unsigned char>(event.payload[0]);
        if (command >= telnet::ServerReply + telnet::SetBaudRate && command <= telnet::ServerReply + telnet::SetControl)
          ++acknowledgements_;
      }  // NOTIFY-LINESTATE, NOTIFY-MODEMSTATE and the rest: nothing to do
    }
    if (!answers.empty()) socket_.Send(answers);
  }

  Socket socket_;
  telnet::Decoder decoder_;
  telnet::Negotiator negotiator_;
  std::vector<telnet::Event> events_;
  std::string data_;
  int acknowledgements_ = 0;
};

}  // namespace

namespace {

std::unique_ptr<Line> OpenTcpLine(const LineUrl& url, std::int32_t, std::string* why, bool* timed_out) {
  const int fd = Connect(url, why, timed_out);
  if (fd < 0) return nullptr;
  try {
    return std::make_unique<TcpLine>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

std::unique_ptr<Line> OpenRfc2217Line(const LineUrl& url, std::int32_t baud, std::string* why, bool* timed_out) {
  const int fd = Connect(url, why, timed_out);
  if (fd < 0) return nullptr;
  std::unique_ptr<Rfc2217Line> line;
  try {
    line = std::make_unique<Rfc2217Line>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  line->Configure(baud);
  if (line->Lost()) {
    if (why != nullptr) *why = "the server closed the connection while it was being set up";
    return nullptr;
  }
  return line;
}

// The opener of each scheme of LineSchemes().
struct SchemeOpener {
  LineUrl::Scheme scheme;
  std::unique_ptr<Line> (*open)(const LineUrl& url, std::int32_t baud, std::string* why, bool* timed_out);
};

constexpr SchemeOpener Openers[] = {
    {LineUrl::Scheme::Tcp, OpenTcpLine},
    {LineUrl::Scheme::Rfc2217, OpenRfc2217Line},
};

// "in 7.2 s": how long until `ms` from now, for the trace.
std::string InSeconds(std::uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "in %.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

bool ReconnectGate::MayTry(const std::string& url, std::uint32_t now, std::string* why) const {
  if (url_.empty() || url != url_ || now - since_ >= ReconnectIntervalMs) return true;
  if (why != nullptr)
    *why = "the last attempt got no answer within " + std::to_string(ConnectTimeoutMs) +
           " ms; not tried again before the next attempt " + InSeconds(ReconnectIntervalMs - (now - since_));
  return false;
}

void ReconnectGate::Tried(const std::string& url, std::uint32_t now, bool timed_out) {
  if (timed_out) {
    url_ = url;
    since_ = now;
  } else if (url == url_) {
    url_.clear();
  }
}

std::unique_ptr<Line> OpenNetworkLine(const LineUrl& url, std::int32_t baud, std::string* why, ReconnectGate* gate) {
  const std::string text = FormatLineUrl(url);
  if (gate != nullptr && !gate->MayTry(text, ticks::TickCount(), why)) return nullptr;
  for (const SchemeOpener& row : Openers) {
    if (row.scheme != url.scheme) continue;
    bool timed_out = false;
    std::unique_ptr<Line> line = row.open(url, baud, why, &timed_out);
    if (gate != nullptr) gate->Tried(text, ticks::TickCount(), timed_out);
    if (timed_out && gate != nullptr && why != nullptr) *why += "; the next attempt " + InSeconds(ReconnectIntervalMs);
    return line;
  }
  if (why != nullptr) *why = "no opener for this scheme";
  return nullptr;
}

}  // namespace korvane
