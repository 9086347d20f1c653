/*
 * Keeps one process-wide pointer to the audio backend, null until one is installed, and turns
 * sample formats and server states into constant strings that callers need not free.
 */
#include "recorder/audio_backend.h"

#include <atomic>

namespace tallow::recorder {

namespace {
std::atomic<AudioBackend*> g_backend{nullptr};
}  // namespace

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only by a value outside the enumerators; with no default above, a compiler can warn
  // when a new format lacks a case.
  return "?";
}

const char* server_state_name(ServerState state) {
  switch (state) {
    case ServerState::Unknown:
      return nullptr;
    case ServerState::Running:
      return "running";
    case ServerState::NotRunning:
      return "not-running";
    case ServerState::NotAnswering:
      return "not-answering";
    case ServerState::Refused:
      return "refused";
  }
  return nullptr;
}

AudioBackend* audio_backend() {
  return g_backend.load();
}

void install_audio_backend(AudioBackend* backend) {
  // The backend replaced here is not deleted, and a caller that loaded its pointer earlier goes on
  // using it.
  g_backend.store(backend);
}

}  // namespace tallow::recorder
