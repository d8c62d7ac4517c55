/*
 * Records one thread's id and uses it to decide whether work runs at once or goes through the GLib
 * main loop. mark_main_thread() has to come first: until then no thread matches and run_on_main()
 * queues everything.
 */
#include "main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace corvanta::gtk {

namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Removing the source makes each post run once and triggers destroy_posted, which frees the
  // function.
  return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void mark_main_thread() {
  main_thread_id.store(std::this_thread::get_id());
}

bool on_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

void post_to_main_loop(std::function<void()> fn) {
  // Always queued, even from the main thread, so a caller never re-enters itself.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  destroy_posted);
}

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main_loop(std::move(fn));
  }
}

}  // namespace corvanta::gtk
