// An audio system in memory for the recorder's tests: devices with names, input
// configurations and failures chosen by the test, and streams that the test feeds by
// hand, acting as the audio system's callback thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "recorder/audio_backend.h"

namespace tallow::testing {

class FakeAudioDevice : public recorder::AudioDevice,
                        public std::enable_shared_from_this<FakeAudioDevice> {
 public:
  explicit FakeAudioDevice(std::optional<std::string> name, recorder::InputConfig config = {})
      : name_(std::move(name)), config_(config) {}

  std::optional<std::string> name() const override { return name_; }
  bool has_input() const override { return input; }
  Result<recorder::InputConfig> default_input_config() const override {
    if (fail_config) return err(*fail_config);
    return config_;
  }
  Result<std::unique_ptr<recorder::InputStream>> build_input_stream(
      const recorder::InputConfig& config, recorder::SamplesFn on_samples,
      recorder::StreamErrorFn on_error) override {
    if (throw_on_build) throw std::runtime_error("fake audio system fault");
    if (fail_build) return err(*fail_build);
    std::lock_guard<std::mutex> lk(m_);
    built_config = config;
    on_samples_ = std::move(on_samples);
    on_error_ = std::move(on_error);
    ++streams_built;
    return std::unique_ptr<recorder::InputStream>(new Stream(shared_from_this()));
  }

  // Waits until a stream of this device plays; false after `limit`.
  bool wait_playing(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return playing_; });
  }
  // Waits until no stream of this device exists any more.
  bool wait_released(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return !on_samples_; });
  }

  // Delivers one buffer to the playing stream, as the audio thread would; false when no
  // stream plays.
  template <class T>
  bool deliver(const std::vector<T>& samples) {
    std::lock_guard<std::mutex> lk(m_);
    if (!playing_ || !on_samples_) return false;
    on_samples_(samples.data(), samples.size());
    return true;
  }
  bool report_error(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    if (!on_error_) return false;
    on_error_(text);
    return true;
  }

  bool input = true;
  std::optional<std::string> fail_config, fail_build, fail_play;
  bool throw_on_build = false;
  std::optional<recorder::InputConfig> built_config;
  int streams_built = 0;

 private:
  class Stream : public recorder::InputStream {
   public:
    explicit Stream(std::shared_ptr<FakeAudioDevice> d) : d_(std::move(d)) {}
    ~Stream() override {
      std::lock_guard<std::mutex> lk(d_->m_);
      d_->playing_ = false;
      d_->on_samples_ = nullptr;
      d_->on_error_ = nullptr;
      d_->cv_.notify_all();
    }
    Status play() override {
      if (d_->fail_play) return err(*d_->fail_play);
      std::lock_guard<std::mutex> lk(d_->m_);
      d_->playing_ = true;
      d_->cv_.notify_all();
      return {};
    }

   private:
    std::shared_ptr<FakeAudioDevice> d_;
  };

  std::optional<std::string> name_;
  recorder::InputConfig config_;
  std::mutex m_;
  std::condition_variable cv_;
  recorder::SamplesFn on_samples_;
  recorder::StreamErrorFn on_error_;
  bool playing_ = false;
};

class FakeAudioBackend : public recorder::AudioBackend {
 public:
  recorder::ServerState server_state() const override { return server; }
  Result<std::vector<std::shared_ptr<recorder::AudioDevice>>> devices() override {
    ++asked;
    if (fail_list) return err(*fail_list);
    return std::vector<std::shared_ptr<recorder::AudioDevice>>(list.begin(), list.end());
  }
  // An audio system that cannot be listed cannot name its default either.
  Result<std::shared_ptr<recorder::AudioDevice>> default_input_device() override {
    ++asked;
    if (fail_list) return err(*fail_list);
    return std::shared_ptr<recorder::AudioDevice>(default_device);
  }

  std::shared_ptr<FakeAudioDevice> add(std::optional<std::string> name,
                                       recorder::InputConfig config = {}) {
    auto d = std::make_shared<FakeAudioDevice>(std::move(name), config);
    list.push_back(d);
    return d;
  }

  std::vector<std::shared_ptr<FakeAudioDevice>> list;
  std::shared_ptr<FakeAudioDevice> default_device;
  std::optional<std::string> fail_list;
  recorder::ServerState server = recorder::ServerState::Unknown;  // as the test sets it
  int asked = 0;  // questions put to the audio system: the list and the default
};

// Installs a fake audio system for the test's lifetime.
struct AudioScope {
  FakeAudioBackend backend;
  AudioScope() { recorder::install_audio_backend(&backend); }
  ~AudioScope() { recorder::install_audio_backend(nullptr); }
  AudioScope(const AudioScope&) = delete;
  AudioScope& operator=(const AudioScope&) = delete;
};

}  // namespace tallow::testing
