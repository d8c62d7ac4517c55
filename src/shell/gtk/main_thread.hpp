#pragma once

#include <functional>

namespace corvanta::gtk {

// Remembers the calling thread as the one that runs the GTK event loop.
void mark_main_thread();
bool on_main_thread();

// Queues fn to run on the main thread's event loop; callable from any thread.
void post_to_main_loop(std::function<void()> fn);

// Runs fn now when called on the main thread, otherwise queues it.
void run_on_main(std::function<void()> fn);

}  // namespace corvanta::gtk
