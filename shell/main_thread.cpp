#include "shell/main_thread.h"

#include <glib.h>

namespace shell {

namespace {

using Job = std::move_only_function<void()>;

gboolean run_job(gpointer data) {
  (*static_cast<Job*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

void run_on_main(std::move_only_function<void()> job) {
  // An idle source of the default context: sources of one priority run in
  // the order they were added.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new Job(std::move(job)), drop_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace shell
