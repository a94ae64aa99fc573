// Reading a pushed notification: the envelope and the payload record in one pass, as the
// frame dispatch does, against parsing the same bytes into a plain JSON document. The record layer reads
// straight from the parser's events, so it should cost no more than the parse alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "wire/records.hpp"

namespace {

std::string pushed_frame(std::size_t preview_bytes) {
  return R"({"type":"notification.created","seq":1842,"data":{"organizationId":"0f1c2d3e-4b5a-4697-8899-aabbccddeeff",)"
         R"("payload":{"notificationId":"6a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d","kind":"dm_received","priority":"high",)"
         R"("targetType":"message","targetChannelId":"9b8a7c6d-5e4f-4321-8765-43210fedcba9",)"
         R"("targetMessageId":"01HZX3K9Q7V2M8N4P6R5T1W0YZ","threadParentMessageId":null,)"
         R"("title":"Ada Lovelace","bodyPreview":")" +
         std::string(preview_bytes, 'x') +
         R"(","actor":{"id":"m-1","displayName":"Ada Lovelace","avatarUrl":"https://cdn.example/a.png"},)"
         R"("createdAt":"2024-05-01T12:34:56.789Z","readAt":null,"archivedAt":null}}})";
}

void BM_FrameToRecord(benchmark::State& state) {
  const std::string frame = pushed_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto record = brisel::wire::read_frame(frame);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameToRecord)->Arg(60)->Arg(4'096)->Arg(65'536);

void BM_PayloadRecordOnly(benchmark::State& state) {
  const std::string frame = pushed_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto record = brisel::wire::parse_notification_created(frame);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_PayloadRecordOnly)->Arg(60)->Arg(4'096)->Arg(65'536);

void BM_PlainJsonParse(benchmark::State& state) {
  const std::string frame = pushed_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto document = nlohmann::json::parse(frame, nullptr, false);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_PlainJsonParse)->Arg(60)->Arg(4'096)->Arg(65'536);

}  // namespace
