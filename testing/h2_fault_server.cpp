/*
 * A TLS HTTP/2 server on nghttp2 that answers each gRPC request with the one fault chosen in
 * Options. The constructor sets up the OpenSSL context (certificate, ALPN that selects h2, a
 * ClientHello callback that counts hellos and keeps the offered suites, and the TLS limits some
 * options ask for), then starts one thread that accepts connections and serves each to its end
 * before the next. serve does the handshake and hands the connection to a Connection, whose run
 * loop feeds what it reads into the nghttp2 session and writes what the session queues; when a
 * request stream ends, onFrame counts the call and answer submits the fault. The flood faults
 * leave run for flood, and kRenegotiation holds its reply until the client has finished the new
 * handshake.
 */
#include "testing/h2_fault_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "testing/openssl_util.h"

namespace testsvc {
namespace {

using openssl::SslContextPtr;
using openssl::SslPtr;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A client that stops talking must not hold the server's one thread for long.
constexpr int kIdleMilliseconds = 10'000;

// A gRPC message prefix: a flag byte (1 means compressed), then the length as four big-endian
// bytes. The length is given apart from the message so that the prefix can announce more than
// follows, e.g. framed(0, 5 * 1024 * 1024, "") is 5 bytes announcing 5 MiB with no data after
// them.
std::string framed(std::uint8_t flag, std::uint32_t length, const std::string& message) {
  std::string prefix{static_cast<char>(flag), static_cast<char>(length >> 24),
                     static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
  return prefix + message;
}

const Fields kGrpcHead = {{":status", "200"}, {"content-type", "application/grpc"}};

// A frame as it goes on the wire: the 9-byte header, then `payload`.
std::string frame(std::uint8_t type, std::int32_t streamId, const std::string& payload) {
  // The header holds a 24-bit big-endian length, the type, a zero flags byte and the 32-bit stream
  // id; frame(NGHTTP2_PING, 0, "12345678") gives 00 00 08 06 00 00 00 00 00, then the 8 payload
  // bytes.
  const auto length = static_cast<std::uint32_t>(payload.size());
  const auto stream = static_cast<std::uint32_t>(streamId);
  return std::string{static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8),
                     static_cast<char>(length),
                     static_cast<char>(type),
                     '\0',
                     static_cast<char>(stream >> 24),
                     static_cast<char>(stream >> 16),
                     static_cast<char>(stream >> 8),
                     static_cast<char>(stream)} +
         payload;
}

std::vector<nghttp2_nv> nameValues(const Fields& fields) {
  // The entries point into the strings of `fields`, so they stay valid only while `fields` lives
  // unchanged; nghttp2 copies name-value pairs when a frame is submitted.
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned inLength, void*) {
  // nghttp2_select_next_protocol returns 1 only when it chose h2, so a client that offers only
  // http/1.1, or no known protocol, fails the handshake with a fatal alert.
  return nghttp2_select_next_protocol(const_cast<unsigned char**>(out), outLength, in, inLength) ==
                 1
             ? SSL_TLSEXT_ERR_OK
             : SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The cipher suites of the ClientHello `ssl` is reading, named as offeredSuites says.
std::vector<std::string> clientHelloSuites(SSL* ssl) {
  const unsigned char* codes = nullptr;
  const std::size_t length = SSL_client_hello_get0_ciphers(ssl, &codes);
  std::vector<std::string> suites;
  // OpenSSL returns the suites as raw two-byte codes; `i + 1 < length` leaves out a trailing odd
  // byte.
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    if (const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, codes + i)) {
      suites.emplace_back(SSL_CIPHER_get_name(cipher));
    } else {
      char code[7];
      // A code OpenSSL does not know is written as "0x" and four hex digits, 6 characters plus the
      // terminator.
      std::snprintf(code, sizeof code, "0x%02x%02x", codes[i], codes[i + 1]);
      suites.emplace_back(code);
    }
  }
  return suites;
}

}  // namespace

struct H2FaultServer::Tls {
  SslContextPtr context;
};

// One connection: its TLS, its nghttp2 server session and the reply being written.
struct H2FaultServer::Connection {
  // `ssl` is borrowed: serve owns it and keeps it alive for as long as the Connection lives.
  Connection(H2FaultServer& server, SSL* ssl) : server(server), ssl(ssl) {}

  H2FaultServer& server;
  SSL* ssl;
  nghttp2_session* session = nullptr;
  std::string body;  // the reply's DATA, written as the client's window allows
  std::size_t bodySent = 0;
  Fields trailers;
  std::string floodFrame;                // written without end once the head is out, when set
  std::int32_t renegotiatingStream = 0;  // the call answered once renegotiation is done

  ~Connection() { nghttp2_session_del(session); }

  static Connection& of(void* userData) { return *static_cast<Connection*>(userData); }

  // nghttp2 calls this each time it may send DATA, with `length` bounded by the client's window
  // and the frame size, and it copies the next unsent part of body. On the last part,
  // NO_END_STREAM keeps the DATA frame from ending the stream when trailers follow, and the
  // trailers submitted here end it instead; an empty body with trailers gives a call with take 0,
  // then the trailers.
  static ssize_t readBody(nghttp2_session* session, std::int32_t streamId, std::uint8_t* buffer,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                          void* userData) {
    Connection& connection = of(userData);
    const std::size_t take = std::min(length, connection.body.size() - connection.bodySent);
    std::memcpy(buffer, connection.body.data() + connection.bodySent, take);
    connection.bodySent += take;
    if (connection.bodySent == connection.body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!connection.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const std::vector<nghttp2_nv> nva = nameValues(connection.trailers);
        nghttp2_submit_trailer(session, streamId, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(take);
  }

  // A head, then `data` and `trailersAfter` when given; the head alone ends the stream
  // when there is neither.
  void respond(std::int32_t streamId, const Fields& head, std::string data, Fields trailersAfter) {
    body = std::move(data);
    trailers = std::move(trailersAfter);
    const std::vector<nghttp2_nv> nva = nameValues(head);
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    // Without a data provider, nghttp2 ends the stream with the head itself, which is how
    // trailers-only and bare replies are sent.
    const bool withData = !body.empty() || !trailers.empty();
    nghttp2_submit_response(session, streamId, nva.data(), nva.size(),
                            withData ? &provider : nullptr);
  }

  std::string framedMessage() const {
    const std::string& message = server.options_.message;
    return framed(0, static_cast<std::uint32_t>(message.size()), message);
  }

  void answer(std::int32_t streamId) {
    const Options& options = server.options_;
    const Fields ok = {{"grpc-status", "0"}};
    switch (options.fault) {
      case Fault::kGoawayBeforeReply:
        // Last-stream-id 0 tells the client that none of its streams were processed.
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        return;
      case Fault::kResetStream:
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, options.resetCode);
        return;
      case Fault::kTrailersOnly: {
        Fields head = kGrpcHead;
        head.push_back({"grpc-status", "7"});
        head.push_back({"grpc-message", "denied%20for%20%25you%zz"});
        respond(streamId, head, "", {});
        return;
      }
      case Fault::kNoGrpcStatus:
        respond(streamId, kGrpcHead, framed(0, 0, ""), {{"x-other", "1"}});
        return;
      case Fault::kHttp503:
        respond(streamId, {{":status", "503"}, {"content-type", "text/plain"}}, "", {});
        return;
      case Fault::kCompressedMessage: {
        Fields head = kGrpcHead;
        head.push_back({"grpc-encoding", "gzip"});
        respond(streamId, head, framed(1, 3, "abc"), ok);
        return;
      }
      case Fault::kCompressedFlagOnly:
        respond(streamId, kGrpcHead, framed(1, 3, "abc"), ok);
        return;
      case Fault::kPrefixAnnouncing5MiB:
        respond(streamId, kGrpcHead, framed(0, 5 * 1024 * 1024, ""), {});
        return;
      case Fault::kReplyOf4MiB:
      // kNoSettings sends the ordinary reply; what makes it a fault is that start submits no
      // SETTINGS.
      case Fault::kNoSettings:
        respond(streamId, kGrpcHead, framedMessage(), ok);
        return;
      case Fault::kTwoReplyMessages:
        respond(streamId, kGrpcHead, framedMessage() + framedMessage(), ok);
        return;
      case Fault::kHeaderBlockPastTheLimit: {
        Fields head = kGrpcHead;
        // 80 fields of 1024 bytes make more than 80 KiB of head; start raises nghttp2's send limit
        // to 1 MiB so that the session sends it.
        for (int i = 0; i < 80; ++i)
          head.push_back({"x-pad-" + std::to_string(i), std::string(1024, 'p')});
        respond(streamId, head, "", ok);
        return;
      }
      case Fault::kStallAfterHandshake:
        return;
      case Fault::kPingFlood:
      case Fault::kEmptyDataFlood: {
        const std::vector<nghttp2_nv> nva = nameValues(kGrpcHead);
        // The head has no END_STREAM and no data provider, so the stream stays open; run sees
        // floodFrame after the flush and passes the connection to flood. The flood frames are
        // written straight to TLS, outside the nghttp2 session.
        nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, streamId, nullptr, nva.data(),
                               nva.size(), nullptr);
        floodFrame = options.fault == Fault::kPingFlood ? frame(NGHTTP2_PING, 0, "12345678")
                                                        : frame(NGHTTP2_DATA, streamId, "");
        return;
      }
      case Fault::kRenegotiation:
        // Asked for here; the reply follows once the client has gone along (run).
        SSL_renegotiate(ssl);
        SSL_do_handshake(ssl);
        renegotiatingStream = streamId;
        return;
    }
  }

  // Writes floodFrame until the client goes away or the idle time has passed, taking
  // and dropping what the client sends meanwhile so that its writes never block.
  void flood(int fd) {
    std::string batch;
    // 256 frames per SSL_write; a PING frame is 17 bytes, so each write carries 4352 bytes.
    for (int i = 0; i < 256; ++i) batch += floodFrame;
    char buffer[16384];
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleMilliseconds);
    while (std::chrono::steady_clock::now() < end) {
      if (SSL_write(ssl, batch.data(), static_cast<int>(batch.size())) <= 0) return;
      pollfd readable{fd, POLLIN, 0};
      // SSL_pending catches bytes OpenSSL has already decrypted, which poll cannot see; poll with
      // timeout 0 only checks and never waits.
      while (SSL_pending(ssl) > 0 || poll(&readable, 1, 0) > 0) {
        if (SSL_read(ssl, buffer, sizeof buffer) <= 0) return;
      }
    }
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    // A call is counted and answered only when a HEADERS or DATA frame carries END_STREAM, so a
    // request that never ends gets no answer.
    const bool requestEnded =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (requestEnded) {
      Connection& connection = of(userData);
      ++connection.server.calls_;
      connection.answer(frame->hd.stream_id);
    }
    return 0;
  }

  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    // The callbacks and the option are copied into the session, so both are freed at once; `this`
    // becomes the userData every callback gets.
    const int created = nghttp2_session_server_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) return false;
    if (server.options_.fault == Fault::kNoSettings) return true;
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
  }

  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      // nghttp2_session_mem_send gives the next serialized bytes from its own buffer, valid until
      // its next call; the loop writes each piece until it returns 0.
      const ssize_t length = nghttp2_session_mem_send(session, &data);
      if (length < 0) return false;
      if (length == 0) return true;
      if (SSL_write(ssl, data, static_cast<int>(length)) <= 0) return false;
    }
  }

  // Reads what the client sends until it hangs up, goes quiet, or the server ends.
  void run(int fd, int wakeReader) {
    // With kStallAfterHandshake no session is created and nothing is sent; the loop only reads and
    // drops what arrives.
    const bool speaks = server.options_.fault != Fault::kStallAfterHandshake;
    if (speaks && (!start() || !flush())) return;
    char buffer[16384];
    for (;;) {
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeReader, POLLIN, 0}};
        // The loop ends after 10 s without input, or on any event on the wake pipe, which the
        // destructor causes by closing its writer.
        if (poll(fds, 2, kIdleMilliseconds) <= 0 || fds[1].revents != 0) return;
      }
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      // With SSL_MODE_AUTO_RETRY cleared, a read that took only handshake records returns
      // WANT_READ instead of blocking, which lets the loop check the renegotiation below and go
      // back to poll.
      if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return;
      // SSL_renegotiate_pending returns 0 once the renegotiation has finished, and only then is
      // the held-back call answered.
      if (renegotiatingStream != 0 && SSL_renegotiate_pending(ssl) == 0) {
        ++server.renegotiations_;
        Fields head = kGrpcHead;
        head.push_back({"grpc-status", "7"});
        head.push_back({"grpc-message", "renegotiated"});
        respond(renegotiatingStream, head, "", {});
        renegotiatingStream = 0;
      }
      if (n <= 0) continue;  // handshake records only
      if (!speaks) continue;
      if (nghttp2_session_mem_recv(session, reinterpret_cast<std::uint8_t*>(buffer),
                                   static_cast<std::size_t>(n)) < 0 ||
          !flush()) {
        return;
      }
      // Once a flood is set, the connection stays in flood and nghttp2 reads nothing more.
      if (!floodFrame.empty()) return flood(fd);
    }
  }
};

std::unique_ptr<H2FaultServer> H2FaultServer::start(Options options) {
  WakeableListener listener = listenWakeably(options.host, options.port);
  return std::unique_ptr<H2FaultServer>(new H2FaultServer(std::move(options), std::move(listener)));
}

H2FaultServer::H2FaultServer(Options options, WakeableListener listener)
    : options_(std::move(options)), tls_(std::make_unique<Tls>()), listener_(std::move(listener)) {
  // openssl::checked and openssl::check throw, which is how start fails when the certificate does
  // not load.
  tls_->context.reset(openssl::checked(SSL_CTX_new(TLS_server_method()), "SSL_CTX_new"));
  const openssl::CertificatePtr certificate =
      openssl::certificateFromPem(options_.tls.certificatePem);
  const openssl::KeyPtr key = openssl::keyFromPem(options_.tls.privateKeyPem);
  openssl::check(SSL_CTX_use_certificate(tls_->context.get(), certificate.get()) == 1 &&
                     SSL_CTX_use_PrivateKey(tls_->context.get(), key.get()) == 1,
                 "loading the server certificate");
  SSL_CTX_set_alpn_select_cb(tls_->context.get(), selectH2, nullptr);
  // The callback runs on every ClientHello, a second one after a HelloRetryRequest too, and
  // replaces the suites of the one before; the mutex is there because the test thread reads them
  // through offeredSuites.
  SSL_CTX_set_client_hello_cb(
      tls_->context.get(),
      [](SSL* ssl, int*, void* server) {
        auto& self = *static_cast<H2FaultServer*>(server);
        ++self.clientHellos_;
        std::lock_guard lock(self.offeredMutex_);
        self.offeredSuites_ = clientHelloSuites(ssl);
        return SSL_CLIENT_HELLO_SUCCESS;
      },
      this);
  if (options_.fault == Fault::kRenegotiation) {
    // TLS 1.3 has no renegotiation, so the server stops at TLS 1.2, and SSL_OP_NO_RENEGOTIATION is
    // cleared so that OpenSSL allows it.
    openssl::check(SSL_CTX_set_max_proto_version(tls_->context.get(), TLS1_2_VERSION) == 1,
                   "limiting the server to TLS 1.2");
    SSL_CTX_clear_options(tls_->context.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_clear_mode(tls_->context.get(), SSL_MODE_AUTO_RETRY);  // back to poll() after them
  }
  if (!options_.onlyTls12Ciphers.empty()) {
    // SSL_CTX_set_cipher_list sets only the suites up to TLS 1.2, so capping the version makes the
    // list the server's whole choice.
    openssl::check(SSL_CTX_set_max_proto_version(tls_->context.get(), TLS1_2_VERSION) == 1 &&
                       SSL_CTX_set_cipher_list(tls_->context.get(),
                                               options_.onlyTls12Ciphers.c_str()) == 1,
                   "limiting the server to TLS 1.2 and its ciphers");
  }
  if (!options_.onlyGroups.empty()) {
    openssl::check(SSL_CTX_set1_groups_list(tls_->context.get(), options_.onlyGroups.c_str()) == 1,
                   "limiting the server's key-exchange groups");
  }
  thread_ = std::thread([this] {
    // A client that has gone must not end the test process with SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // serve runs on this thread, so a connection is served to its end before the next one is
    // accepted.
    acceptUntilWoken(listener_, [this](UniqueFd connection) { serve(std::move(connection)); });
  });
}

std::vector<std::string> H2FaultServer::offeredSuites() const {
  std::lock_guard lock(offeredMutex_);
  return offeredSuites_;
}

H2FaultServer::~H2FaultServer() {
  // Resetting wakeWriter closes it, which wakes both the accept loop and a run waiting in poll;
  // join then waits for the thread to end.
  listener_.wakeWriter = UniqueFd();
  thread_.join();
}

void H2FaultServer::serve(UniqueFd connection) {
  SslPtr ssl(SSL_new(tls_->context.get()));
  // A failed handshake, e.g. when the client offers no h2, drops the connection; its ClientHello
  // has already been counted.
  if (!ssl || SSL_set_fd(ssl.get(), connection.get()) != 1 || SSL_accept(ssl.get()) != 1) return;
  // state is declared after ssl, so it is destroyed first and the nghttp2 session goes before the
  // SSL object it writes through.
  Connection state(*this, ssl.get());
  state.run(connection.get(), listener_.wakeReader.get());
}

}  // namespace testsvc
