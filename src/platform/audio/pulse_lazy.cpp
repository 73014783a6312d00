// PulseAudio's client libraries, loaded on the first call of one of their
// functions rather than at the program's start (base/library.h): with the
// sound file codecs, D-Bus and systemd they need, some twenty shared objects
// that only a recording, a playback or a device list uses. The functions
// pulse.cpp calls are defined here. Should the libraries fail to load,
// every call fails as PulseAudio reports a failure (a null object, a
// negative result, a failed state), and pa_strerror says why.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/simple.h>
#include <pulse/thread-mainloop.h>

#include "base/library.h"

namespace {

// The simple API's library; it needs the main one, so its handle reaches both.
constinit brindell::base::LazyLibrary kPulse("libpulse-simple.so.0");

#define BRINDELL_PULSE_REAL(name) static const auto real = kPulse.Function<decltype(&::name)>(#name)

// What a call that cannot reach PulseAudio leaves in its error out-parameter.
int Unavailable(int* error) {
  if (error != nullptr) *error = PA_ERR_NOTSUPPORTED;
  return -1;
}

}  // namespace

extern "C" {

const char* pa_strerror(int error) {
  BRINDELL_PULSE_REAL(pa_strerror);
  return real != nullptr ? real(error) : kPulse.Failure();
}

int pa_sample_spec_valid(const pa_sample_spec* spec) {
  BRINDELL_PULSE_REAL(pa_sample_spec_valid);
  return real != nullptr ? real(spec) : 0;
}

pa_simple* pa_simple_new(const char* server, const char* name, pa_stream_direction_t dir, const char* dev,
                         const char* stream_name, const pa_sample_spec* ss, const pa_channel_map* map,
                         const pa_buffer_attr* attr, int* error) {
  BRINDELL_PULSE_REAL(pa_simple_new);
  if (real == nullptr) {
    Unavailable(error);
    return nullptr;
  }
  return real(server, name, dir, dev, stream_name, ss, map, attr, error);
}

void pa_simple_free(pa_simple* s) {
  BRINDELL_PULSE_REAL(pa_simple_free);
  if (real != nullptr) real(s);
}

int pa_simple_write(pa_simple* s, const void* data, size_t bytes, int* error) {
  BRINDELL_PULSE_REAL(pa_simple_write);
  return real != nullptr ? real(s, data, bytes, error) : Unavailable(error);
}

int pa_simple_read(pa_simple* s, void* data, size_t bytes, int* error) {
  BRINDELL_PULSE_REAL(pa_simple_read);
  return real != nullptr ? real(s, data, bytes, error) : Unavailable(error);
}

int pa_simple_drain(pa_simple* s, int* error) {
  BRINDELL_PULSE_REAL(pa_simple_drain);
  return real != nullptr ? real(s, error) : Unavailable(error);
}

pa_threaded_mainloop* pa_threaded_mainloop_new(void) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_new);
  return real != nullptr ? real() : nullptr;
}

void pa_threaded_mainloop_free(pa_threaded_mainloop* m) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_free);
  if (real != nullptr) real(m);
}

int pa_threaded_mainloop_start(pa_threaded_mainloop* m) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_start);
  return real != nullptr ? real(m) : -1;
}

void pa_threaded_mainloop_stop(pa_threaded_mainloop* m) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_stop);
  if (real != nullptr) real(m);
}

void pa_threaded_mainloop_lock(pa_threaded_mainloop* m) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_lock);
  if (real != nullptr) real(m);
}

void pa_threaded_mainloop_unlock(pa_threaded_mainloop* m) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_unlock);
  if (real != nullptr) real(m);
}

void pa_threaded_mainloop_wait(pa_threaded_mainloop* m) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_wait);
  if (real != nullptr) real(m);
}

void pa_threaded_mainloop_signal(pa_threaded_mainloop* m, int wait_for_accept) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_signal);
  if (real != nullptr) real(m, wait_for_accept);
}

pa_mainloop_api* pa_threaded_mainloop_get_api(pa_threaded_mainloop* m) {
  BRINDELL_PULSE_REAL(pa_threaded_mainloop_get_api);
  return real != nullptr ? real(m) : nullptr;
}

pa_context* pa_context_new(pa_mainloop_api* mainloop, const char* name) {
  BRINDELL_PULSE_REAL(pa_context_new);
  return real != nullptr ? real(mainloop, name) : nullptr;
}

void pa_context_unref(pa_context* c) {
  BRINDELL_PULSE_REAL(pa_context_unref);
  if (real != nullptr) real(c);
}

int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api) {
  BRINDELL_PULSE_REAL(pa_context_connect);
  return real != nullptr ? real(c, server, flags, api) : -1;
}

void pa_context_disconnect(pa_context* c) {
  BRINDELL_PULSE_REAL(pa_context_disconnect);
  if (real != nullptr) real(c);
}

pa_context_state_t pa_context_get_state(const pa_context* c) {
  BRINDELL_PULSE_REAL(pa_context_get_state);
  return real != nullptr ? real(c) : PA_CONTEXT_FAILED;
}

int pa_context_errno(const pa_context* c) {
  BRINDELL_PULSE_REAL(pa_context_errno);
  return real != nullptr ? real(c) : PA_ERR_NOTSUPPORTED;
}

void pa_context_set_state_callback(pa_context* c, pa_context_notify_cb_t cb, void* userdata) {
  BRINDELL_PULSE_REAL(pa_context_set_state_callback);
  if (real != nullptr) real(c, cb, userdata);
}

pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
  BRINDELL_PULSE_REAL(pa_context_get_server_info);
  return real != nullptr ? real(c, cb, userdata) : nullptr;
}

pa_operation* pa_context_get_sink_info_list(pa_context* c, pa_sink_info_cb_t cb, void* userdata) {
  BRINDELL_PULSE_REAL(pa_context_get_sink_info_list);
  return real != nullptr ? real(c, cb, userdata) : nullptr;
}

pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb, void* userdata) {
  BRINDELL_PULSE_REAL(pa_context_get_source_info_list);
  return real != nullptr ? real(c, cb, userdata) : nullptr;
}

pa_operation_state_t pa_operation_get_state(const pa_operation* o) {
  BRINDELL_PULSE_REAL(pa_operation_get_state);
  return real != nullptr ? real(o) : PA_OPERATION_CANCELLED;
}

void pa_operation_cancel(pa_operation* o) {
  BRINDELL_PULSE_REAL(pa_operation_cancel);
  if (real != nullptr) real(o);
}

void pa_operation_unref(pa_operation* o) {
  BRINDELL_PULSE_REAL(pa_operation_unref);
  if (real != nullptr) real(o);
}

}  // extern "C"
