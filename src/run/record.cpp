/*
 * Thin wrappers that tie ZorvaneRun to the JSON codec: the indented file form, the compact form,
 * and decoding.
 */
#include "run/record.hpp"

namespace zorvane::run {

std::string run_schema() { return std::string(kRunSchema); }

std::string encode_file_form(const ZorvaneRun& run) { return json::to_pretty(run); }

void append_compact(std::string& out, const ZorvaneRun& run) {
  json::Writer w(json::Writer::Layout::Compact);
  // The writer takes over out's text and appends after it, so earlier content stays in front;
  // take() hands it back.
  w.text() = std::move(out);
  json::write(w, run);
  out = w.take();
}

std::string encode_compact(const ZorvaneRun& run) { return json::to_compact(run); }

ZorvaneRun decode_run(std::string_view text) { return json::decode<ZorvaneRun>(text); }

}  // namespace zorvane::run
