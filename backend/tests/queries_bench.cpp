// Pages of the document queries over 10,000 discussions and 100,000
// comments (and 10,000 channels), each measured through the RPC server
// against a bare "SELECT hash, content" of as many rows of the same table,
// converted the same way, in the same run. Reported per query: both times
// and ratio = bare / query (the aim is at least 0.5). The member form of
// discussion.list also reports walk_ratio, the same page from the walk of
// every discussion's members it was read with before (bare / walk), and
// scaling, its page for a member of every discussion over the page for a
// member of a tenth of them (aim: at most 1.5, flat in the discussions).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "backend/rows.h"
#include "app-base/start.h"
#include "backend/local_tables.h"
#include "backend/queries/comment_tree.h"
#include "backend/queries/conventions.h"
#include "backend/queries/discussions.h"
#include "backend/queries/lists.h"
#include "document-store/store.h"
#include "document-store/testing/memory_persistence.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
namespace ds = document_store;
using Clock = std::chrono::steady_clock;

const int kDiscussions = common::bench::sized(10'000, 100);
constexpr int kCommentsPerDiscussion = 10;  // 100,000 comments
constexpr int kRepliesPerDiscussion = 3;    // of which these answer the first
const int kChannels = common::bench::sized(10'000, 100);
// Discussions are dealt out by number modulo 100, so 10,000 of them give every workspace 100,
// enough to fill a page of 50 in the parent form.
constexpr int kWorkspaces = 100;
constexpr std::int64_t kPage = 50;

const cb::Bytes kAlice(32, 0xa1);
const cb::Bytes kBob(32, 0xb2);  // a member of every tenth discussion

cb::Bytes hash_bytes(const ds::Hash& hash) { return cb::Bytes(hash.bytes().begin(), hash.bytes().end()); }

// Hashes the text "tag-i", so any row's hash can be worked out again from its number. Comment 0 of
// discussion 5 is "c5-0", and fill() links rows this way without keeping a table of hashes.
ds::Hash hash_of(std::string_view tag, int i) {
  const std::string seed = fmt::format("{}-{}", tag, i);
  return ds::Hash::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

// "SELECT hash, content" of `limit` rows of `table`, as the list methods
// convert rows: the baseline every query is compared with.
void bare_select(RenderedDb& db, cb::Value args, sdk::Reply reply) {
  const cb::Array& list = args.as_array();
  // A table name cannot be a bound parameter, so it goes into the SQL text; the row limit is
  // bound.
  const std::string sql = fmt::format("SELECT hash, content FROM {} LIMIT ?1", list[0].as_text());
  const sq::SqlValue params[] = {static_cast<std::int64_t>(list[1].as_integer())};
  auto rows = read_rows<DocRow>(db, sql, params, read_doc_row);
  if (!rows) return reply.error_msg(500, rows.error().message());
  reply.send(doc_list_from_rows(std::move(*rows)));
}

// The member page read by the walk of every discussion's members.
void walk_select(RenderedDb& db, cb::Value args, sdk::Reply reply) {
  const cb::Array& list = args.as_array();
  // The member is looked up by the hex text of its id. Limit and skip are both kPage, so this is
  // the second page, the same one that BM_DiscussionListMember asks of discussion.list.
  const sq::SqlValue params[] = {hex_encode(list[0].as_bytes()), kPage, kPage};
  auto rows = read_rows<DiscussionRow>(db, discussions_of_member_by_walk(), params, read_discussion_row);
  if (!rows) return reply.error_msg(500, rows.error().message());
  reply.send(discussions_from_rows(std::move(*rows)));
}

class Data {
 public:
  Data() {
    // mkdtemp() writes the directory's name over the six X characters, so the pattern has to be a
    // string that can be changed.
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-queries-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto opened = app_base::open_rendered_db(dir_ / "rendered.db", key);
    if (!opened) throw std::runtime_error(opened.error());
    db = opened->first;
    renderer_ = opened->second;
    ds::DocumentStore store(std::make_shared<ds::fakes::MemoryPersistence>());
    // The store is needed only for this call and goes away with the constructor; the rows
    // themselves come from fill() through the renderer.
    ensure_local_tables(*db, store);
    // All rows are in place before the session opens, so no timed call competes with the filling.
    fill();
    register_profile_and_discussion_methods(*server, db);
    register_query(*server, "comment.tree", db, comment_tree);
    register_query(*server, "channel.list", db, channel_list);
    // The two baselines are registered like the real queries, so they bear the same cost of
    // dispatch and reply, and that cost does not skew the ratio.
    register_query(*server, "bench.bare", db, bare_select);
    register_query(*server, "bench.walk", db, walk_select);
    session_ = server->open();
  }
  ~Data() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The reply of one call through the server, waited for.
  cb::Value call(std::string_view op, cb::Value args) {
    // Each call must produce exactly one frame. A second one would make set_value() throw, and
    // with none the wait at the end would never finish, because this function itself keeps the
    // promise alive.
    auto answer = std::make_shared<std::promise<cb::Value>>();
    auto sender = std::make_shared<const sdk::ReplySender>([answer](const cb::Value& frame) -> sdk::RpcResult<void> {
      answer->set_value(frame);
      return {};
    });
    auto future = answer->get_future();
    server->parse_with_bulk(cb::Value(cb::Map{{"op", op}, {"args", std::move(args)}, {"id", ++id_}}), sender, nullptr,
                            session_);
    return future.get();
  }

  std::shared_ptr<RenderedDb> db;
  std::shared_ptr<sdk::Server> server = sdk::Server::create();
  cb::Bytes busy_discussion;  // one discussion, for the comment pages
  cb::Bytes first_comment;    // the comment its replies answer
  cb::Bytes workspace;        // one workspace, for the parent form

 private:
  // Empties the batch after a successful render, so the caller can go on filling the same vector.
  // A failure throws and ends the setup.
  void render(std::vector<ds::RenderChange>& batch) {
    auto done = renderer_->render(batch);
    if (!done) throw std::runtime_error(done.error());
    batch.clear();
  }
  // Both times are set to the same value, so sorting by creation or by last update gives the same
  // order.
  static cb::Value row(cb::Map content, std::int64_t created) {
    content.emplace_back("uid", kAlice);
    content.emplace_back("createdAt", created);
    content.emplace_back("updatedAt", created);
    content.emplace_back("luid", kAlice);
    return cb::Value(std::move(content));
  }
  void fill() {
    std::vector<ds::RenderChange> batch;
    for (int w = 0; w < kWorkspaces; ++w) {
      batch.push_back(ds::RenderChange::Upsert{row({{"name", fmt::format("Workspace {}", w)}}, w), hash_of("w", w),
                                               "workspace"});
    }
    render(batch);
    workspace = hash_bytes(hash_of("w", 0));
    for (int d = 0; d < kDiscussions; ++d) {
      const ds::Hash discussion = hash_of("d", d);
      const cb::Bytes parent = hash_bytes(hash_of("w", d % kWorkspaces));
      cb::Array members{cb::Map{{"userId", kAlice}, {"role", "admin"}}};
      // At full size kBob is in 1,000 discussions and kAlice in all 10,000. The scaling figure
      // rests on this difference.
      if (d % 10 == 0) members.push_back(cb::Map{{"userId", kBob}, {"role", "member"}});
      // Discussions are 20 apart and their comments take the next ten values: discussion 0 has
      // 1000 and its comments 1001 to 1010, discussion 1 has 1020. No two of these rows share a
      // time, so sorting by it leaves no ties.
      batch.push_back(ds::RenderChange::Upsert{
          row({{"name", fmt::format("Discussion {}", d)}, {"members", cb::Value(std::move(members))}, {"parent", parent}},
              1000 + d * 20),
          discussion, "discussion"});
      const ds::Hash first = hash_of(fmt::format("c{}", d), 0);
      for (int c = 0; c < kCommentsPerDiscussion; ++c) {
        cb::Map comment{{"comment", fmt::format("Message {} of {}", c, d)}, {"parent", hash_bytes(discussion)}};
        // These are comments 7, 8 and 9. They keep the discussion as their parent, and only
        // replyTo names comment 0.
        if (c >= kCommentsPerDiscussion - kRepliesPerDiscussion) comment.emplace_back("replyTo", hash_bytes(first));
        batch.push_back(ds::RenderChange::Upsert{row(std::move(comment), 1000 + d * 20 + c + 1),
                                                 hash_of(fmt::format("c{}", d), c), "comment"});
      }
      // A discussion brings 11 changes with its comments, so a batch goes out after 91
      // discussions, at 1,001 changes. What is left over is rendered together with the first
      // channels.
      if (batch.size() >= 1000) render(batch);
    }
    for (int c = 0; c < kChannels; ++c) {
      batch.push_back(ds::RenderChange::Upsert{row({{"name", fmt::format("Channel {}", c)}}, 1000 + c), hash_of("ch", c),
                                               "channel"});
      if (batch.size() >= 1000) render(batch);
    }
    // Writes the last channels, which did not fill a batch of 1,000.
    render(batch);
    busy_discussion = hash_bytes(hash_of("d", kDiscussions / 2));
    first_comment = hash_bytes(hash_of(fmt::format("c{}", kDiscussions / 2), 0));
  }

  std::filesystem::path dir_;
  std::shared_ptr<ds::render_sqlite::SqliteRenderHandler> renderer_;
  std::uint64_t session_ = 0;
  std::uint64_t id_ = 0;
};

Data& data() {
  // Built on first use and then shared by all benchmarks, so the tables are filled once however
  // often the library calls a benchmark function. That first use comes before the timed loop.
  static Data instance;
  return instance;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Alternates the query and the bare SELECT of as many rows, so both see the
// same machine at the same time.
void compare(benchmark::State& state, std::string_view op, const cb::Value& args, std::string_view table) {
  Data& d = data();
  // An untimed call that checks the reply and tells how many rows it has. An error would otherwise
  // be timed as if it were a very fast query.
  const cb::Value probe = d.call(op, args);
  const cb::Value* reply = probe.find("data");
  if (probe.find("ack") == nullptr || reply == nullptr || !reply->is_array()) {
    state.SkipWithError(fmt::format("{}: {}", op, cb::diagnostic(probe)).c_str());
    return;
  }
  // The baseline reads as many rows as the query really returned, not the page limit: a page of 3
  // rows is set against LIMIT 3, not LIMIT 50.
  const std::int64_t rows = static_cast<std::int64_t>(reply->as_array().size());
  const cb::Value bare_args = cb::Array{table, rows};
  // The two halves are timed by hand because both run in each iteration; the library's own time
  // per iteration covers the two together.
  double query_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(d.call(op, args));
    query_s += seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(d.call("bench.bare", bare_args));
    bare_s += seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["query_us"] = query_s / n * 1e6;
  state.counters["bare_us"] = bare_s / n * 1e6;
  // Both sums cover the same number of iterations, so they can be divided as they are. With 120
  // microseconds for the bare read and 200 for the query the ratio is 0.6, which meets the aim.
  common::bench::report(state, {common::bench::at_least("ratio", bare_s / query_s, 0.5)});
}

void BM_DiscussionListMember(benchmark::State& state) {
  Data& d = data();
  const cb::Value member_page = cb::Array{kAlice, cb::Map{{"limit", kPage}, {"skip", kPage}}};
  const cb::Value fewer_page = cb::Array{kBob, cb::Map{{"limit", kPage}, {"skip", kPage}}};
  const cb::Value answer = d.call("discussion.list", member_page);
  const cb::Value* rows = answer.find("data");
  // Compares rows and order with the walk before anything is timed, since a faster page with other
  // content would make the figures meaningless.
  if (rows == nullptr || *rows != *d.call("bench.walk", cb::Array{kAlice}).find("data")) {
    state.SkipWithError("the page differs from the walk's");
    return;
  }
  const cb::Value bare_args = cb::Array{"discussion", static_cast<std::int64_t>(rows->as_array().size())};
  double query_s = 0, bare_s = 0, walk_s = 0, fewer_s = 0;
  int round = 0, walks = 0;
  auto timed = [](auto&& f) {
    const auto start = Clock::now();
    f();
    return seconds(start);
  };
  for (auto _ : state) {
    query_s += timed([&] { benchmark::DoNotOptimize(d.call("discussion.list", member_page)); });
    bare_s += timed([&] { benchmark::DoNotOptimize(d.call("bench.bare", bare_args)); });
    fewer_s += timed([&] { benchmark::DoNotOptimize(d.call("discussion.list", fewer_page)); });
    // The walk costs some hundred pages: once in eight rounds.
    if (round++ % 8 == 0) {
      walk_s += timed([&] { benchmark::DoNotOptimize(d.call("bench.walk", cb::Array{kAlice})); });
      ++walks;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows->as_array().size());
  state.counters["query_us"] = query_s / n * 1e6;
  state.counters["bare_us"] = bare_s / n * 1e6;
  // The walk ran less often than the bare read, so each is averaged over its own count first. With
  // 100 microseconds bare and 20,000 for the walk this gives 0.005.
  if (walks > 0) state.counters["walk_ratio"] = (bare_s / n) / (walk_s / walks);
  // This page is held to a ratio of 0.3, where compare() asks for 0.5. The scaling limit lets a
  // member of ten times as many discussions wait at most half as long again for a page.
  common::bench::report(state, {common::bench::at_least("ratio", bare_s / query_s, 0.3),
                                common::bench::at_most("scaling", query_s / fewer_s, 1.5)});
}
void BM_DiscussionListParent(benchmark::State& state) {
  compare(state, "discussion.list", cb::Array{kAlice, cb::Map{{"limit", kPage}, {"parent", data().workspace}}},
          "discussion");
}
void BM_CommentTreeParent(benchmark::State& state) {
  // The null stands where BM_CommentTreeReplies passes the hash of a comment; here the options
  // pick the discussion instead.
  compare(state, "comment.tree", cb::Array{cb::Value(), cb::Map{{"limit", kPage}, {"parent", data().busy_discussion}}},
          "comment");
}
void BM_CommentTreeParentAsc(benchmark::State& state) {
  compare(state, "comment.tree",
          cb::Array{cb::Value(), cb::Map{{"limit", kPage}, {"sortOrder", "asc"}, {"parent", data().busy_discussion}}},
          "comment");
}
void BM_CommentTreeReplies(benchmark::State& state) {
  // Only three comments answer this one, so the page stays far below the limit of 50.
  compare(state, "comment.tree", cb::Array{data().first_comment, cb::Map{{"limit", kPage}}}, "comment");
}
void BM_CommentTreeRoot(benchmark::State& state) {
  compare(state, "comment.tree", cb::Array{cb::Value(), cb::Map{{"limit", kPage}}}, "comment");
}
void BM_ChannelList(benchmark::State& state) {
  compare(state, "channel.list", cb::Array{cb::Map{{"limit", kPage}, {"skip", kPage}}}, "channel");
}

// Measured in wall time because call() waits on a future, and a waiting thread uses hardly any
// processor time.
BENCHMARK(BM_DiscussionListMember)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DiscussionListParent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CommentTreeParent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CommentTreeParentAsc)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CommentTreeReplies)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CommentTreeRoot)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChannelList)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ostrel_backend
