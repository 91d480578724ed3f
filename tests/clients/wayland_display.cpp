// A compositor's display connection, end to end: a libwayland-server
// display listens on its socket in a runtime folder of this client's own
// and is dispatched on one thread; a libwayland-client display on another
// connects, binds wl_shm, makes a pool from a sealed memory file, writes a
// buffer's pixels and makes a round trip. The server must then see those
// pixels through the shm buffer it was handed, as a compositor reads a
// client's frame.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-server.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "client_line.h"
#include "wayland_loop.h"

namespace {

constexpr const char* client = "wayland-display";
constexpr int width = 16;
constexpr int height = 16;
constexpr int stride = width * 4;
constexpr int pool_size = stride * height;
constexpr uint32_t pixel = 0xFF336699U;
// A round trip on one machine takes milliseconds; one that takes the
// whole second is a frozen client.
constexpr std::chrono::milliseconds round_trip_limit{1000};
// How long one dispatch of the server's loop may sleep before it looks at
// the client's buffer and the stop flag again.
constexpr int server_slice_ms = 10;

// What the server saw of the client's buffer, written on its thread.
// The main thread reads it once the server's thread has ended.
struct server_view {
  wl_resource* buffer = nullptr;
  wl_listener buffer_destroyed{};
  bool looked = false;
  std::string seen;  // empty while all is well
  uint32_t first_pixel = 0;
  uint32_t last_pixel = 0;
};

server_view view;
wl_listener client_created{};
wl_listener resource_created{};
wl_listener client_destroyed{};
// Set on the server's thread once it has taken the client's end.
std::atomic<bool> client_gone{false};

void on_client_destroyed(wl_listener* /*listener*/, void* /*data*/) { client_gone = true; }

void on_buffer_destroyed(wl_listener* listener, void* /*data*/) {
  wl_list_remove(&listener->link);
  view.buffer = nullptr;
}

// The buffer resource is caught as it is made, before wl_shm gives it its
// implementation: it is looked at once the dispatch that made it is over.
void on_resource_created(wl_listener* /*listener*/, void* data) {
  auto* resource = static_cast<wl_resource*>(data);
  if (std::strcmp(wl_resource_get_class(resource), "wl_buffer") == 0 && view.buffer == nullptr) {
    view.buffer = resource;
    view.buffer_destroyed.notify = on_buffer_destroyed;
    wl_resource_add_destroy_listener(resource, &view.buffer_destroyed);
  }
}

void on_client_created(wl_listener* /*listener*/, void* data) {
  resource_created.notify = on_resource_created;
  wl_client_add_resource_created_listener(static_cast<wl_client*>(data), &resource_created);
  client_destroyed.notify = on_client_destroyed;
  wl_client_add_destroy_listener(static_cast<wl_client*>(data), &client_destroyed);
}

// On the server's thread, after a dispatch: reads the pixels of the
// buffer the client made, through wl_shm as a compositor reads them.
void look_at_buffer() {
  if (view.buffer == nullptr || view.looked) {
    return;
  }
  view.looked = true;
  wl_shm_buffer* buffer = wl_shm_buffer_get(view.buffer);
  if (buffer == nullptr) {
    view.seen = "the server's buffer is no wl_shm buffer";
    return;
  }
  if (wl_shm_buffer_get_width(buffer) != width || wl_shm_buffer_get_height(buffer) != height ||
      wl_shm_buffer_get_stride(buffer) != stride) {
    view.seen = "the server's buffer is " + std::to_string(wl_shm_buffer_get_width(buffer)) + "x" +
                std::to_string(wl_shm_buffer_get_height(buffer)) + ", stride " +
                std::to_string(wl_shm_buffer_get_stride(buffer));
    return;
  }
  wl_shm_buffer_begin_access(buffer);
  const auto* pixels = static_cast<const uint32_t*>(wl_shm_buffer_get_data(buffer));
  if (pixels == nullptr) {
    view.seen = "wl_shm_buffer_get_data gave no memory";
  } else {
    view.first_pixel = pixels[0];
    view.last_pixel = pixels[width * height - 1];
  }
  wl_shm_buffer_end_access(buffer);
}

// The client's side.
struct client_side {
  wl_shm* shm = nullptr;
  std::string broke;  // what went wrong, empty while all is well
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t /*version*/) {
  auto* side = static_cast<client_side*>(data);
  if (std::strcmp(interface, wl_shm_interface.name) == 0 && side->shm == nullptr) {
    side->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  }
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

void on_done(void* data, wl_callback* /*callback*/, uint32_t /*serial*/) {
  *static_cast<bool*>(data) = true;
}

const wl_callback_listener done_listener = {on_done};

std::string display_error(wl_display* display, const std::string& step) {
  const int error = wl_display_get_error(display);
  if (error == EPROTO) {
    const wl_interface* interface = nullptr;
    uint32_t id = 0;
    const uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
    return step + ": protocol error " + std::to_string(code) + " on " +
           (interface != nullptr ? interface->name : "an unknown object");
  }
  return with_errno(step + " failed", error != 0 ? error : errno);
}

// A round trip as a toolkit's loop makes one: a sync request, then reads
// of the connection within the limit until its done event; the reason it
// did not end in time, or empty.
std::string round_trip(wl_display* display, const std::string& step) {
  const auto limit = round_trip_limit * time_scale();
  const auto start = std::chrono::steady_clock::now();
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  wl_callback_add_listener(callback, &done_listener, &done);
  std::string broke;
  while (!done && broke.empty()) {
    if (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        broke = display_error(display, step);
      }
      continue;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      broke = display_error(display, step);
      break;
    }
    const auto left = limit - since(start);
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      broke = step + ": no reply within " + std::to_string(limit.count()) + " ms";
      break;
    }
    pollfd watched = {.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
    const int ready = poll(&watched, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      wl_display_cancel_read(display);
      if (ready < 0 && errno != EINTR) {
        broke = with_errno(step + ": poll failed", errno);
      }
      continue;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
      broke = display_error(display, step);
    }
  }
  wl_callback_destroy(callback);
  if (broke.empty() && since(start) >= limit) {
    broke = step + ": the reply took " + std::to_string(since(start).count()) + " ms";
  }
  return broke;
}

// The client's whole script, on its own thread; what went wrong, or empty.
std::string run_client(const char* socket_name) {
  wl_display* display = wl_display_connect(socket_name);
  if (display == nullptr) {
    return with_errno("wl_display_connect failed", errno);
  }
  client_side side;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &side);
  std::string broke = round_trip(display, "registry round trip");
  if (broke.empty() && side.shm == nullptr) {
    broke = "the server offers no wl_shm";
  }
  int pool_fd = -1;
  void* pixels = MAP_FAILED;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  if (broke.empty()) {
    pool_fd = memfd_create("wayland-display", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (pool_fd < 0) {
      broke = with_errno("memfd_create failed", errno);
    }
  }
  if (broke.empty() && ftruncate(pool_fd, pool_size) < 0) {
    broke = with_errno("ftruncate failed", errno);
  }
  if (broke.empty()) {
    // Sealed where the system can, as the libraries do: a pool that
    // cannot be sealed still works, and the server only loses its
    // guarantee that the pool never shrinks under it.
    fcntl(pool_fd, F_ADD_SEALS, F_SEAL_SHRINK);
    pixels = mmap(nullptr, pool_size, PROT_READ | PROT_WRITE, MAP_SHARED, pool_fd, 0);
    if (pixels == MAP_FAILED) {
      broke = with_errno("mmap failed", errno);
    }
  }
  if (broke.empty()) {
    auto* words = static_cast<uint32_t*>(pixels);
    for (int index = 0; index < width * height; ++index) {
      words[index] = pixel;
    }
    pool = wl_shm_create_pool(side.shm, pool_fd, pool_size);
    buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_ARGB8888);
    broke = round_trip(display, "buffer round trip");
  }
  if (buffer != nullptr) {
    wl_buffer_destroy(buffer);
  }
  if (pool != nullptr) {
    wl_shm_pool_destroy(pool);
  }
  if (pixels != MAP_FAILED) {
    munmap(pixels, pool_size);
  }
  if (pool_fd >= 0) {
    close(pool_fd);
  }
  if (side.shm != nullptr) {
    wl_shm_destroy(side.shm);
  }
  wl_registry_destroy(registry);
  wl_display_flush(display);
  wl_display_disconnect(display);
  return broke;
}

std::string& first_client_log_message() {
  static std::string message;
  return message;
}

void keep_first_client_log_message(const char* format, va_list arguments) {
  std::string& message = first_client_log_message();
  if (message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    message = text;
    while (!message.empty() && message.back() == '\n') {
      message.pop_back();
    }
  }
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

int main() {
  start_watchdog(client);
  wl_log_set_handler_server(keep_first_log_message);
  wl_log_set_handler_client(keep_first_client_log_message);
  // A runtime folder of the client's own, for the socket and its lock,
  // removed at the end whatever happened.
  std::string runtime =
      (std::filesystem::temp_directory_path() / "wayland-display-XXXXXX").string();
  if (mkdtemp(runtime.data()) == nullptr) {
    return report(client, false, with_errno("mkdtemp failed", errno));
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto finish = [&](bool works, const std::string& detail) {
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return report(client, works, detail);
  };

  wl_display* display = wl_display_create();
  if (display == nullptr) {
    return finish(false, with_errno("wl_display_create failed", errno));
  }
  const char* socket_name = wl_display_add_socket_auto(display);
  if (socket_name == nullptr) {
    wl_display_destroy(display);
    return finish(false, with_errno("wl_display_add_socket_auto failed", errno));
  }
  if (wl_display_init_shm(display) != 0) {
    wl_display_destroy(display);
    return finish(false, with_errno("wl_display_init_shm failed", errno));
  }
  client_created.notify = on_client_created;
  wl_display_add_client_created_listener(display, &client_created);

  std::atomic<bool> stop{false};
  std::atomic<int> dispatch_error{0};
  std::thread server([&] {
    wl_event_loop* loop = wl_display_get_event_loop(display);
    while (!stop) {
      if (wl_event_loop_dispatch(loop, server_slice_ms) < 0 && errno != EINTR) {
        dispatch_error = errno;
        break;
      }
      look_at_buffer();
      wl_display_flush_clients(display);
    }
  });
  std::string broke;
  std::thread client_thread([&] { broke = run_client(socket_name); });
  client_thread.join();
  // A compositor goes on and takes the client's end as it comes: what it
  // says of that end is part of the run.
  if (broke.empty()) {
    wait_until_set(client_gone, round_trip_limit * time_scale());
    if (!client_gone) {
      broke = "the server never saw the client leave";
    }
  }
  stop = true;
  server.join();
  // Destroys the clients, the socket and its lock file.
  wl_display_destroy(display);

  if (dispatch_error != 0) {
    return finish(false, with_errno("wl_event_loop_dispatch failed", dispatch_error));
  }
  if (!broke.empty()) {
    const std::string& logged = first_wayland_log_message();
    return finish(false, logged.empty() ? broke : broke + "; libwayland logged: " + logged);
  }
  if (!first_wayland_log_message().empty()) {
    return finish(false, "libwayland logged: " + first_wayland_log_message());
  }
  if (!first_client_log_message().empty()) {
    return finish(false, "libwayland's client logged: " + first_client_log_message());
  }
  if (!view.looked) {
    return finish(false, "the server never saw the client's buffer");
  }
  if (!view.seen.empty()) {
    return finish(false, view.seen);
  }
  if (view.first_pixel != pixel || view.last_pixel != pixel) {
    return finish(false, "the server read " + hex(view.first_pixel) + " and " +
                             hex(view.last_pixel) + " where the client wrote " + hex(pixel));
  }
  return finish(true, "the server read the pixels the client wrote, " + hex(pixel) +
                          ", through the sealed pool it passed");
}
