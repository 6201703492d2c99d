/*
 * Connects the backend to the RPC server in one fixed sequence. register_app_endpoints sets up the
 * notification, background, gatekeeper and locale methods, hands the type schemas to the store,
 * prepares the local tables and forum indexes, and then adds the document methods. The shared
 * state and the files are optional; without them some names keep a placeholder answer. A refused
 * schema does not break off the sequence: the refusals are gathered and returned as one error at
 * the end.
 */
#include "backend/register.h"

#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "app-base/backup_endpoints.h"
#include "app-base/notify_endpoints.h"
#include "app-base/tasks.h"
#include "backend/background.h"
#include "backend/core_bridge.h"
#include "backend/forums/forums.h"
#include "backend/forums/methods.h"
#include "backend/files/backup_files.h"
#include "backend/files/methods.h"
#include "backend/gatekeeper.h"
#include "backend/invites/invites.h"
#include "backend/invites/sweep.h"
#include "backend/cards/methods.h"
#include "backend/workspaces/workspaces.h"
#include "backend/lib/read_cursors.h"
#include "backend/lib/subscriptions.h"
#include "backend/lib/video_progress.h"
#include "backend/local_tables.h"
#include "backend/notify.h"
#include "backend/queries/comment_tree.h"
#include "backend/queries/discussions.h"
#include "backend/queries/lists.h"
#include "backend/queries/temporal.h"
#include "backend/schemas/album.h"
#include "backend/app_state/shared_state.h"
#include "backend/search/search.h"
#include "backend/schemas/app_state.h"
#include "backend/schemas/card.h"
#include "backend/schemas/channel.h"
#include "backend/schemas/comment.h"
#include "backend/schemas/discussion.h"
#include "backend/schemas/forum.h"
#include "backend/schemas/host_state.h"
#include "backend/schemas/invite.h"
#include "backend/schemas/playlist.h"
#include "backend/schemas/presentation.h"
#include "backend/schemas/profile.h"
#include "backend/schemas/read_cursor.h"
#include "backend/schemas/subscription.h"
#include "backend/schemas/video_post.h"
#include "backend/schemas/workspace.h"
#include "backend/schemas/workspace_public.h"
#include "common/log.h"

namespace ostrel_backend {

namespace ds = document_store;
namespace cbor = common::cbor;

// Builds a fresh list on each call, so a caller may move the schemas out of it, as
// register_type_schemas does. A new schema has to be added here to reach the store through this
// registration.
std::vector<ds::TypeSchema> type_schemas() {
  // The forum types come last.
  std::vector<ds::TypeSchema> list;
  // Each push_back moves its temporary into the list; a braced initializer list would copy every
  // schema.
  list.push_back(schemas::profile_schema());
  list.push_back(schemas::discussion_schema());
  list.push_back(schemas::comment_schema());
  list.push_back(schemas::card_schema());
  list.push_back(schemas::channel_schema());
  list.push_back(schemas::video_post_schema());
  list.push_back(schemas::album_schema());
  list.push_back(schemas::playlist_schema());
  list.push_back(schemas::presentation_schema());
  list.push_back(schemas::invite_schema());
  list.push_back(schemas::subscription_schema());
  list.push_back(schemas::workspace_schema());
  list.push_back(schemas::workspace_public_schema());
  list.push_back(schemas::read_cursor_schema());
  list.push_back(schemas::app_state_schema());
  list.push_back(schemas::host_state_schema());
  list.push_back(schemas::forum_post_schema());
  list.push_back(schemas::forum_comment_schema());
  list.push_back(schemas::forum_follow_schema());
  list.push_back(schemas::forum_statement_schema());
  return list;
}

void register_placeholder(sdk::Server& server, std::string method) {
  // The text is made before method is moved away below, and the handler keeps its own copy, since
  // it runs long after this function has returned.
  const std::string text = fmt::format("{}: {}", method, kNotAvailable);
  server.register_method(std::move(method),
                         [text](cbor::Value, sdk::Reply reply) { reply.error_msg(500, text); });
}

void register_named_method(sdk::Server& server, std::string method, std::string_view table,
                           std::shared_ptr<app_base::RenderedDb> rendered) {
  // The name is passed by copy, not moved, because the lambda captures it in the same call and the
  // order in which arguments are evaluated is not fixed. The table becomes a std::string so the
  // handler does not depend on the caller's buffer.
  server.register_method(method, [method, table = std::string(table), rendered = std::move(rendered)](
                                     cbor::Value args, sdk::Reply reply) {
    // The handler may be called many times, so the task gets copies of the name, the table and the
    // database pointer. Arguments and reply belong to one call and are moved in; the lambda is
    // mutable so that they can be moved on again.
    app_base::spawn_task([method, table, rendered, args = std::move(args), reply = std::move(reply)]() mutable {
      member_list_with_workspace(*rendered, method, table, std::move(args), std::move(reply));
    });
  });
}

namespace {

// The application's name in its backups: it ends the backup key's label and
// Meta carries it, so every device of the app opens every backup of it.
constexpr std::string_view kBackupApp = "Ostrel";

// Registers the schemas in order; every refusal is logged, and their texts
// are returned.
std::vector<std::string> register_type_schemas(ds::DocumentStore& store) {
  std::vector<std::string> refused;
  for (ds::TypeSchema& schema : type_schemas()) {
    // Copied first, because the schema is moved into the store on the next line and the name is
    // still needed for the refusal texts.
    const std::string name = schema.name;
    auto registered = store.register_type_schema(std::move(schema), ds::RenderKey::standard(), ds::RenderKey::standard());
    if (!registered) {
      const std::string why = fmt::format("type schema {} refused: {}", name, registered.error().message());
      common::logf("[schema] {} refused: {}", name, registered.error().message());
      // The loop carries on after a refusal, so one start reports all the refused schemas and not
      // just the first.
      refused.push_back(why);
    }
  }
  return refused;
}

void register_placeholders(sdk::Server& server, std::initializer_list<std::string_view> methods) {
  for (std::string_view method : methods) register_placeholder(server, std::string(method));
}

// Rows 41 to 92 of the method table: the document, forum, invite, shared
// state, backup and file methods, in their places.
void register_document_methods(sdk::Server& server, const std::shared_ptr<app_base::RenderedDb>& rendered,
                               const std::shared_ptr<app_base::Services>& services,
                               const std::shared_ptr<app_base::SignalBus>& bus,
                               const std::shared_ptr<backend::files::AppFiles>& files,
                               const std::shared_ptr<shared_state::AppStates>& states) {
  register_profile_and_discussion_methods(server, rendered);
  register_query(server, "comment.tree", rendered, comment_tree);
  search::register_search(server, rendered);
  register_query(server, "channel.list", rendered, channel_list);
  cards::register_card_methods(server, services, rendered, bus, states);
  forums::register_endpoints(server, services->store, rendered, bus, services);
  workspaces::register_workspace_methods(server, services, rendered, bus);
  register_query(server, "videoPost.list", rendered, subscriptions::video_post_list);
  register_named_method(server, "album.list", "album", rendered);
  register_named_method(server, "playlist.list", "playlist", rendered);
  register_named_method(server, "presentation.list", "presentation", rendered);
  invites::register_invite_list(server, rendered);
  // appState.hosts gets its real body from the shared state's registration, which therefore has to
  // run after this function. Without shared state both names go on answering 500.
  register_placeholders(server, {"invite.accept", "appState.hosts"});
  register_query(server, "subscription.list", rendered, subscriptions::subscription_list);
  register_query(server, "subscription.check", rendered, subscriptions::subscription_check);
  read_cursors::register_endpoints(server, rendered, services->store, bus);
  video_progress::register_endpoints(server, rendered);
  register_query(server, "schema.temporal", rendered, schema_temporal);
  register_query(server, "discussion.members", rendered, discussion_members);
  // file and file.ingest keep these answers when files is null. The real registrations further
  // down must stay below this line, so that they take the names over and not the reverse.
  register_placeholders(server, {"backup.status", "backup.setup", "backup.confirm", "backup.words", "backup.export",
                                 "backup.restore", "file.ingest", "file"});
  // files may be given and still have no store, in which case the backup methods are left as
  // placeholders while the file methods at the end are registered all the same.
  if (std::shared_ptr<backend::files::BlobStore> blobs = files ? files->find_store() : nullptr) {
    // A backup to a file counts as this device's latest backup on every
    // device of its identities, as one kept by a lender does.
    std::function<void()> exported;
    // Without shared state the callback stays an empty std::function, as there is nowhere to
    // record the backup.
    if (states) {
      // Held weakly, so that the registered callback does not keep the shared state alive. Once
      // the state is gone, an export finds nothing to lock and records nothing.
      exported = [weak = std::weak_ptr<shared_state::AppStates>(states)] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        // A clock set before 1970 gives a negative count, and casting -1 to uint64_t would give
        // 18446744073709551615, a time later than any real backup. Such values are recorded as 0.
        if (auto held = weak.lock()) shared_state::record_file_backup(*held, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
      };
    }
    app_base::backup_endpoints::register_endpoints(server, services, bus, std::string(kBackupApp),
                                                   std::make_shared<backend::files::BlobBackupFiles>(blobs),
                                                   app_base::BackupPaths::process(), std::move(exported));
  }
  if (files) backend::files::register_file_methods(server, files);
}

}  // namespace

std::expected<Registration, std::string> register_app_endpoints(
    const std::shared_ptr<sdk::Server>& server, const std::shared_ptr<app_base::Services>& services,
    const std::shared_ptr<app_base::SignalBus>& bus, const std::shared_ptr<app_base::RenderedDb>& rendered,
    const std::shared_ptr<shared_state::AppStates>& states, const std::shared_ptr<backend::files::AppFiles>& files) {
  Registration registration;
  // Attached before any method is registered, so no handler added below can run against a shared
  // state that has not been given its services.
  if (states) states->attach(services);
  auto notifications = notify::notification_config(bus, services, rendered);
  app_base::notifications::register_endpoints(*server, std::move(notifications));
  register_background_methods(*server);
  // The poller starts here, well before the schema result is known, which is why the error path at
  // the end has to stop it.
  registration.ask_listener = gatekeeper::start_ask_listener(bus);
  gatekeeper::register_gate_methods(*server);
  register_locale_method(*server);

  const std::vector<std::string> refused = register_type_schemas(*services->store);
  ensure_local_tables(*rendered, *services->store);
  forums::ensure_indexes(*rendered);

  register_core_bridge_methods(*server, services);
  register_document_methods(*server, rendered, services, bus, files, states);
  // Runs after register_document_methods so that appState.hosts replaces its placeholder. These
  // registrations all need the shared state; following the host name needs the signal bus as well
  // and is left out without one.
  if (states) {
    shared_state::register_endpoints(*server, states);
    if (bus) shared_state::follow_host_name(*bus, states);
    invites::register_endpoints(*server, services, rendered, bus, states);
  }

  if (!refused.empty()) {
    // Returning the error drops the only handle this function gives out, so the poller is stopped
    // first. Methods, tables and indexes set up above are not undone.
    registration.ask_listener->stop();
    return std::unexpected(fmt::format("{}", fmt::join(refused, "; ")));
  }
  return registration;
}

}  // namespace ostrel_backend
