/*
 * Keeps sessions in a process-wide map that lives only as long as the service object. Create, get
 * and list hand out shared pointers to the stored objects themselves, so an event appended through
 * one pointer is seen by each holder. The service's mutex covers the map alone; a session's
 * contents are guarded by its own lock.
 */
#include "agent/session/session.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace brindell::agent::session {

namespace {

class InMemoryService : public Service {
 public:
  base::Result<std::shared_ptr<Session>> CreateSession(const base::Context&, const Key& key, StateMap state) override {
    if (auto st = key.Validate(); !st) return tl::unexpected(st.error());
    auto s = std::make_shared<Session>(key, std::move(state));
    const auto now = std::chrono::system_clock::now();
    s->SetTimes(now, now);
    std::lock_guard lock(mu_);
    // Replaces the entry of an equal key; holders of the earlier session keep their old object,
    // now detached from the map.
    sessions_[key] = s;
    return s;
  }

  base::Result<std::shared_ptr<Session>> GetSession(const base::Context&, const Key& key) override {
    if (auto st = key.Validate(); !st) return tl::unexpected(st.error());
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
  }

  base::Result<std::vector<std::shared_ptr<Session>>> ListSessions(const base::Context&, const std::string& app_name,
                                                                   const std::string& user_id) override {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mu_);
    // Keys sort by app, user, then session id, and an empty id sorts first, so this lands on the
    // user's first session.
    for (auto it = sessions_.lower_bound(Key{app_name, user_id, ""}); it != sessions_.end(); ++it) {
      if (it->first.app_name != app_name || it->first.user_id != user_id) break;
      out.push_back(it->second);
    }
    return out;
  }

  base::Status DeleteSession(const base::Context&, const Key& key) override {
    if (auto st = key.Validate(); !st) return st;
    std::lock_guard lock(mu_);
    sessions_.erase(key);
    return base::Ok();
  }

  base::Status AppendEvent(const base::Context&, Session& s, event::Event ev) override {
    if (ev.IsPartial()) return base::Ok();  // pieces of a stream are never stored
    // Needs no map lock, since the change is made on the caller's object.
    s.Append(std::move(ev));
    return base::Ok();
  }

  base::Status Close() override { return base::Ok(); }

 private:
  std::mutex mu_;  // guards sessions_
  std::map<Key, std::shared_ptr<Session>> sessions_;
};

}  // namespace

std::shared_ptr<Service> NewInMemoryService() { return std::make_shared<InMemoryService>(); }

}  // namespace brindell::agent::session
