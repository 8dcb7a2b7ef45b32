#pragma once

// An HTTP client for the hosted-service code (cloud_auth::HttpClient) that answers from a
// script, in order, and remembers every request. Header-only: only tests that link cloud_auth
// include it.

#include "cloud_auth/http.hpp"
#include "util/error.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::test {

class ScriptedHttp final : public cloud_auth::HttpClient {
 public:
  void answer(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    script_.push_back(cloud_auth::HttpResponse{status, {}, std::move(body)});
  }
  // The next request fails in transport with `text`.
  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    failures_[script_.size()] = std::move(text);
    script_.push_back({});
  }

  async::Task<cloud_auth::HttpResponse> send(cloud_auth::HttpRequest request) override {
    std::lock_guard lock(mutex_);
    const std::size_t index = sent_.size();
    sent_.push_back(std::move(request));
    if (index >= script_.size()) throw util::Error("no answer scripted");
    if (auto failure = failures_.find(index); failure != failures_.end()) throw util::Error(failure->second);
    co_return script_[index];
  }

  std::vector<cloud_auth::HttpRequest> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<cloud_auth::HttpResponse> script_;
  std::map<std::size_t, std::string> failures_;
  std::vector<cloud_auth::HttpRequest> sent_;
};

}  // namespace zorvane::test
