#include "platform/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/app_paths.h"

namespace tallow::platform {

namespace {

using recorder::InputConfig;
using recorder::SampleFormat;

constexpr const char* kClientName = "Tallowmere";
// Buffers of about this length reach the recorder, so the level meter stays current.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

std::string pulse_error(int code) {
  const char* text = pa_strerror(code);
  return text ? text : "unknown sound server error";
}

using recorder::ServerState;

// The codes of a server that answers and will not let this client in, or record.
bool refuses(int code) {
  return code == PA_ERR_ACCESS || code == PA_ERR_AUTHKEY;
}

class Connection;

}  // namespace

// How the server was last found, and the connection a silent server took and has not
// answered yet. Shared by the backend, its devices and their streams.
class ServerLine {
 public:
  ServerState state() const {
    std::lock_guard<std::mutex> lk(m_);
    return state_;
  }
  void found(ServerState s) {
    std::lock_guard<std::mutex> lk(m_);
    state_ = s;
  }

  // A failure to reach the server, or to hear from it in time: decides the kind, logs the
  // transport detail and answers the cause in plain words. A server that refuses this
  // client (access denied, a cookie it does not take) is running and refuses, and says so
  // in its own words.
  std::string unreached(int code) {
    if (refuses(code)) {
      found(ServerState::Refused);
      return pulse_error(code);
    }
    if (code == PA_ERR_TIMEOUT) {
      found(ServerState::NotAnswering);
      std::fprintf(stderr, "[audio] the sound server does not answer: %s\n",
                   pulse_error(code).c_str());
      return kSoundServerSilent;
    }
    found(ServerState::NotRunning);
    std::fprintf(stderr, "[audio] the sound server cannot be reached: %s\n",
                 pulse_error(code).c_str());
    return kNoSoundServer;
  }

  // A connection with every wait for the server ending `server_wait` after it is asked for:
  // the one a silent server took earlier once it has answered it, else a new one. While
  // that one is still unanswered, fails at once: the server is not asked again.
  Result<std::unique_ptr<Connection>> connect(std::chrono::milliseconds server_wait);

  // Keeps a connection the server took and did not answer in time.
  void keep_waiting(std::unique_ptr<Connection> c);

  ~ServerLine();

 private:
  mutable std::mutex m_;
  ServerState state_ = ServerState::Unknown;
  std::unique_ptr<Connection> waiting_;
};

namespace {

// A connection to the sound server with its own threaded main loop. Callers hold the
// loop's lock (`Lock`) around every call into the connection.
class Connection {
 public:
  // Every wait for the server ends `server_wait` after the connect. A connection the
  // server takes and leaves unanswered goes to the line to wait there.
  static Result<std::unique_ptr<Connection>> open(ServerLine& line,
                                                  std::chrono::milliseconds server_wait) {
    std::unique_ptr<Connection> c(new Connection(line));
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return err("cannot create a sound server main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kBundleId);
    c->ctx_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), kClientName, props);
    pa_proplist_free(props);
    if (!c->ctx_) return err("cannot create a sound server context");
    pa_context_set_state_callback(c->ctx_, &Connection::on_context_state, c.get());
    c->extend(server_wait);
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return err(line.unreached(pa_context_errno(c->ctx_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return err("cannot start the sound server main loop");
    c->started_ = true;
    int code = PA_OK;
    {
      Lock lk(*c);
      bool ready = c->wait([&] {
        auto s = pa_context_get_state(c->ctx_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      });
      if (ready && pa_context_get_state(c->ctx_) == PA_CONTEXT_READY) {
        line.found(ServerState::Running);
        return c;
      }
      code = ready ? pa_context_errno(c->ctx_) : PA_ERR_TIMEOUT;
      if (code == PA_OK) code = PA_ERR_CONNECTIONREFUSED;
    }
    std::string why = line.unreached(code);
    if (code == PA_ERR_TIMEOUT) line.keep_waiting(std::move(c));
    return err(why);
  }

  // Where a kept connection stands: still waiting for the server's answer to its
  // handshake, answered (ready), or ended.
  enum class Handshake { Waiting, Ready, Ended };
  Handshake handshake() {
    Lock lk(*this);
    auto s = pa_context_get_state(ctx_);
    if (s == PA_CONTEXT_READY) return Handshake::Ready;
    return PA_CONTEXT_IS_GOOD(s) ? Handshake::Waiting : Handshake::Ended;
  }

  // Every wait for the server from now on ends `server_wait` from now.
  void extend(std::chrono::milliseconds server_wait) {
    deadline_ = pa_rtclock_now() + static_cast<pa_usec_t>(server_wait.count()) * PA_USEC_PER_MSEC;
  }

  ~Connection() {
    if (ctx_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Lock {
   public:
    explicit Lock(Connection& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(c_.loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Connection& c_;
  };

  // With the lock held: waits until `done` holds or the connection's time for the server
  // runs out; answers whether `done` holds. Woken by every state change of the context, its
  // operations and its streams.
  bool wait(const std::function<bool()>& done) {
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_};
    pa_time_event* te = pa_context_rttime_new(
        ctx_, deadline_,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
          auto* t = static_cast<Timer*>(u);
          t->expired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
    if (te) pa_threaded_mainloop_get_api(loop_)->time_free(te);
    return done();
  }

  // How an operation failed: its text, and whether the server was not heard (rather than
  // heard refusing).
  struct Failed {
    std::string text;
    bool unheard = false;
  };

  // With the lock held: runs an operation to its end.
  Result<Done, Failed> finish(pa_operation* op) {
    if (!op) return Failed{pulse_error(pa_context_errno(ctx_))};
    pa_operation_set_state_callback(
        op,
        [](pa_operation*, void* u) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0);
        },
        loop_);
    bool ended = wait([&] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
    });
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (done) return Done{};
    if (!ended) return Failed{line_.unreached(PA_ERR_TIMEOUT), true};
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
      return Failed{line_.unreached(pa_context_errno(ctx_)), true};
    return Failed{pulse_error(pa_context_errno(ctx_))};
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* ctx() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  ServerLine& line() const { return line_; }

 private:
  explicit Connection(ServerLine& line) : line_(line) {}
  static void on_context_state(pa_context*, void* u) { static_cast<Connection*>(u)->signal(); }

  ServerLine& line_;  // outlives the connection: whoever holds one holds the line too
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  pa_usec_t deadline_ = 0;  // on the real-time clock: when waiting for the server ends
};

}  // namespace

Result<std::unique_ptr<Connection>> ServerLine::connect(std::chrono::milliseconds server_wait) {
  std::unique_ptr<Connection> kept;
  {
    std::lock_guard<std::mutex> lk(m_);
    kept = std::move(waiting_);
  }
  if (kept) {
    switch (kept->handshake()) {
      case Connection::Handshake::Waiting:
        std::fprintf(stderr, "[audio] the sound server has not answered yet: not asked again\n");
        found(ServerState::NotAnswering);
        keep_waiting(std::move(kept));
        return err(std::string(kSoundServerSilent));
      case Connection::Handshake::Ready:
        found(ServerState::Running);
        kept->extend(server_wait);
        return kept;
      case Connection::Handshake::Ended:
        kept.reset();  // a server that went away: ask anew
        break;
    }
  }
  return Connection::open(*this, server_wait);
}

void ServerLine::keep_waiting(std::unique_ptr<Connection> c) {
  std::unique_ptr<Connection> replaced;
  {
    std::lock_guard<std::mutex> lk(m_);
    replaced = std::move(waiting_);
    waiting_ = std::move(c);
  }
  // `replaced` ends here, outside the lock: its loop thread stops.
}

ServerLine::~ServerLine() = default;

namespace {

// One source as the server described it.
struct SourceInfo {
  std::string pa_name;
  std::optional<std::string> description;
  pa_sample_spec spec{};
};

SourceInfo source_info(const pa_source_info* i) {
  SourceInfo s;
  s.pa_name = i->name ? i->name : "";
  if (i->description) s.description = i->description;
  s.spec = i->sample_spec;
  return s;
}

// The configuration a recording of `spec` asks for: the source's rate, one or two
// channels, and float or 16-bit samples (the server converts the rest).
Result<InputConfig> config_of(const pa_sample_spec& spec) {
  if (!pa_sample_spec_valid(&spec)) return err("the source has no valid sample specification");
  InputConfig c;
  c.sample_rate = spec.rate;
  c.channels = static_cast<uint16_t>(std::min<uint8_t>(spec.channels, 2));
  switch (spec.format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      c.format = SampleFormat::F32;
      break;
    default:
      c.format = SampleFormat::I16;
      break;
  }
  return c;
}

class PulseStream final : public recorder::InputStream {
 public:
  PulseStream(std::shared_ptr<ServerLine> line, std::unique_ptr<Connection> conn,
              const InputConfig& config, recorder::SamplesFn on_samples,
              recorder::StreamErrorFn on_error)
      : line_(std::move(line)),
        conn_(std::move(conn)),
        on_samples_(std::move(on_samples)),
        on_error_(std::move(on_error)),
        sample_bytes_(config.format == SampleFormat::F32 ? 4 : 2),
        frame_bytes_(sample_bytes_ * std::max<size_t>(config.channels, 1)) {}

  // Creates the stream on `source` and connects it, corked.
  Status open(const std::string& source, const InputConfig& config) {
    Connection::Lock lk(*conn_);
    pa_sample_spec spec{};
    spec.format = config.format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    spec.rate = config.sample_rate;
    spec.channels = static_cast<uint8_t>(config.channels);
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
      return err("no channel map for " + std::to_string(spec.channels) + " channels");
    stream_ = pa_stream_new(conn_->ctx(), "Recording", &spec, &map);
    if (!stream_) return err(pulse_error(pa_context_errno(conn_->ctx())));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);  // server defaults for everything but fragsize
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return err(pulse_error(pa_context_errno(conn_->ctx())));
    bool ready = conn_->wait([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
    if (!ready || !PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_->ctx())))
      return err(conn_->line().unreached(ready ? pa_context_errno(conn_->ctx()) : PA_ERR_TIMEOUT));
    // The server took the client and will not let it record this input (its own
    // permissions, or a sandbox's portal that said no).
    int code = pa_context_errno(conn_->ctx());
    if (refuses(code)) return err(conn_->line().unreached(code));
    return err(pulse_error(code));
  }

  ~PulseStream() override {
    {
      Connection::Lock lk(*conn_);
      closing_ = true;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    conn_.reset();  // stops the loop thread: no callback runs afterwards
  }

  Status play() override {
    Connection::Lock lk(*conn_);
    struct Uncorked {
      pa_threaded_mainloop* loop;
      int success = 0;
    } done{conn_->loop()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* u) {
          auto* d = static_cast<Uncorked*>(u);
          d->success = success;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &done);
    if (auto s = conn_->finish(op); !s) return err(s.error().text);
    if (!done.success) return err(pulse_error(pa_context_errno(conn_->ctx())));
    playing_ = true;
    return {};
  }

 private:
  // Runs on the loop thread, lock held.
  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    self->conn_->signal();
    if (self->closing_ || self->failed_ || !self->playing_) return;
    if (pa_stream_get_state(s) != PA_STREAM_FAILED &&
        pa_stream_get_state(s) != PA_STREAM_TERMINATED)
      return;
    self->failed_ = true;
    int code = pa_context_errno(self->conn_->ctx());
    if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY ||
        pa_stream_get_state(s) == PA_STREAM_TERMINATED) {
      self->on_error_("the input device is no longer available");
    } else {
      self->on_error_("connection to the sound server lost: " + pulse_error(code));
    }
  }

  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    if (self->closing_) return;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      // A hole (no data for that stretch) is skipped.
      if (data) {
        auto* bytes = static_cast<const unsigned char*>(data);
        self->pending_.insert(self->pending_.end(), bytes, bytes + n);
      }
      pa_stream_drop(s);
    }
    self->deliver_whole_frames();
  }

  // Hands the whole frames gathered so far to the recorder, in an aligned buffer; a
  // trailing part of a frame waits for the next read.
  void deliver_whole_frames() {
    size_t whole = pending_.size() / frame_bytes_ * frame_bytes_;
    if (whole == 0 || closing_) return;
    aligned_.resize((whole + 3) / 4);
    std::memcpy(aligned_.data(), pending_.data(), whole);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    on_samples_(aligned_.data(), whole / sample_bytes_);
  }

  std::shared_ptr<ServerLine> line_;  // outlives the connection
  std::unique_ptr<Connection> conn_;
  recorder::SamplesFn on_samples_;
  recorder::StreamErrorFn on_error_;
  size_t sample_bytes_;
  size_t frame_bytes_;
  pa_stream* stream_ = nullptr;
  bool closing_ = false;
  bool playing_ = false;
  bool failed_ = false;
  std::vector<unsigned char> pending_;
  std::vector<uint32_t> aligned_;
};

class PulseSource final : public recorder::AudioDevice {
 public:
  PulseSource(SourceInfo info, std::shared_ptr<ServerLine> line,
              std::chrono::milliseconds server_wait)
      : info_(std::move(info)), line_(std::move(line)), server_wait_(server_wait) {}

  std::optional<std::string> name() const override { return info_.description; }
  bool has_input() const override { return true; }
  Result<InputConfig> default_input_config() const override { return config_of(info_.spec); }

  Result<std::unique_ptr<recorder::InputStream>> build_input_stream(
      const InputConfig& config, recorder::SamplesFn on_samples,
      recorder::StreamErrorFn on_error) override {
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
      return err(std::string("sample format ") + recorder::sample_format_name(config.format) +
                 " is not offered");
    auto conn = line_->connect(server_wait_);
    if (!conn) return err(conn.error());
    auto stream = std::make_unique<PulseStream>(line_, std::move(*conn), config,
                                                std::move(on_samples), std::move(on_error));
    if (auto opened = stream->open(info_.pa_name, config); !opened) return err(opened.error());
    return std::unique_ptr<recorder::InputStream>(std::move(stream));
  }

 private:
  SourceInfo info_;
  std::shared_ptr<ServerLine> line_;
  std::chrono::milliseconds server_wait_;
};

// Lists the sources and reads the default source's name over one connection.
struct Listing {
  std::vector<SourceInfo> sources;
  std::string default_source;
};

Result<Listing> read_listing(ServerLine& line, bool all_sources,
                             std::chrono::milliseconds server_wait) {
  auto conn = line.connect(server_wait);
  if (!conn) return err(conn.error());
  Connection& c = **conn;
  Connection::Lock lk(c);
  Listing out;
  struct Ctx {
    Listing* out;
    Connection* c;
  } ctx{&out, &c};
  auto server = c.finish(pa_context_get_server_info(
      c.ctx(),
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* x = static_cast<Ctx*>(u);
        if (i && i->default_source_name) x->out->default_source = i->default_source_name;
        x->c->signal();
      },
      &ctx));
  if (!server) return err(server.error().text);
  auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* u) {
    auto* x = static_cast<Ctx*>(u);
    if (eol == 0 && i) x->out->sources.push_back(source_info(i));
    x->c->signal();
  };
  pa_operation* op = nullptr;
  if (all_sources) {
    op = pa_context_get_source_info_list(c.ctx(), on_source, &ctx);
  } else {
    if (out.default_source.empty()) return out;
    op = pa_context_get_source_info_by_name(c.ctx(), out.default_source.c_str(), on_source, &ctx);
  }
  auto listed = c.finish(op);
  // A default source that has just gone is no default; a server that went away or stopped
  // answering is no server.
  if (!listed && (all_sources || listed.error().unheard)) return err(listed.error().text);
  return out;
}

}  // namespace

PulseAudioBackend::PulseAudioBackend(std::chrono::milliseconds server_wait)
    : server_wait_(server_wait), line_(std::make_shared<ServerLine>()) {}

PulseAudioBackend::~PulseAudioBackend() = default;

recorder::ServerState PulseAudioBackend::server_state() const {
  return line_->state();
}

recorder::ServerState PulseAudioBackend::check_server() {
  // The handshake is the question: a server that completes it answers. The connection ends
  // here (one the server has not answered yet stays with the line).
  (void)line_->connect(server_wait_);
  return line_->state();
}

Result<std::vector<std::shared_ptr<recorder::AudioDevice>>> PulseAudioBackend::devices() {
  auto listing = read_listing(*line_, true, server_wait_);
  if (!listing) return err(listing.error());
  std::vector<std::shared_ptr<recorder::AudioDevice>> out;
  for (auto& s : listing->sources)
    out.push_back(std::make_shared<PulseSource>(std::move(s), line_, server_wait_));
  return out;
}

Result<std::shared_ptr<recorder::AudioDevice>> PulseAudioBackend::default_input_device() {
  auto listing = read_listing(*line_, false, server_wait_);
  if (!listing) return err(listing.error());
  if (listing->sources.empty()) return std::shared_ptr<recorder::AudioDevice>();
  return std::shared_ptr<recorder::AudioDevice>(
      std::make_shared<PulseSource>(std::move(listing->sources.front()), line_, server_wait_));
}

}  // namespace tallow::platform
