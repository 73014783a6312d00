// The records of the cloud account as the account server sends them and the
// web panel receives them: the user profile with its plan, membership and
// team, the result of a sign-in, the account's cloud models, and the WeChat
// sign-in records. Every key of the profile is always written, also when
// empty, because the panel reads them without checking.
#pragma once

#include "base/text/fields.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace brindell::service::account {

struct PlanInfo {
  std::int64_t PlanID = 0;
  std::string Code, Name, NameEn, PlanPeriod, Currency, StartAt, EndAt, Status, Source;
};

struct TalliverMembership {
  std::int64_t MembershipID = 0;
  std::int64_t PlanID = 0;
  std::string Code, Name, NameEn, PlanPeriod, Currency, StartAt, EndAt, Status, Source;
};

struct TeamOwner {
  std::int64_t UserID = 0;
  std::string Nickname, Avatar;
};

struct TeamPlan {
  std::int64_t PlanID = 0;
  std::string Code, Name, NameEn, Currency, StartAt, EndAt, Status;
};

struct TeamInfo {
  std::int64_t TeamID = 0;
  std::string Name, Role;
  std::int64_t OwnerUserID = 0;
  TeamOwner OwnerUser;
  TeamPlan Plan;
};

struct UserInfo {
  std::int64_t ID = 0;
  std::string CreatedAt, UpdatedAt;
  base::Json DeletedAt;  // any JSON value, carried through; null when absent
  std::string Username;
  std::string Password;  // emptied in every record the service keeps or hands out
  std::string Nickname, Avatar, Email, Phone, Country, City, Language, OpenID, UnionID;
  std::int64_t Status = 0;
  std::string LastLoginIP, LastLoginTime;
  PlanInfo CurrentPlan;
  TalliverMembership CurrentTalliverMembership;
  TeamInfo Team;
  bool IsLoggedIn = false;
};

// The profile type under a second name, for the member named like it.
using UserRecord = UserInfo;

// The result of a completed sign-in; ExpiresAt in Unix seconds.
struct LoginResult {
  UserRecord UserInfo;
  std::int64_t ExpiresAt = 0;
};

struct DeruModelItem {
  std::string ID, Name, Endpoint, Icon;
  std::int64_t ContextWindow = 0;

  bool operator==(const DeruModelItem&) const = default;
};

struct DeruModelList {
  std::vector<DeruModelItem> Auto;
  std::vector<DeruModelItem> Cloud;
};

struct WechatLoginInfo {
  std::string AppID, AppSecret, RedirectURI;
};

struct WechatLoginPollResult {
  std::string Status;  // "pending", "success" or "error"
  std::string Token;   // only with "success"
  std::string Message;
};

struct WechatOAuthExchangeResult {
  std::int64_t Code = 0;
  std::string Data;  // the token, or empty
  std::string Message;
};

template <class V>
void Fields(V& v, PlanInfo& p) {
  v("planId", p.PlanID);
  v("code", p.Code);
  v("name", p.Name);
  v("nameEn", p.NameEn);
  v("planPeriod", p.PlanPeriod);
  v("currency", p.Currency);
  v("startAt", p.StartAt);
  v("endAt", p.EndAt);
  v("status", p.Status);
  v("source", p.Source);
}

template <class V>
void Fields(V& v, TalliverMembership& m) {
  v("membershipId", m.MembershipID);
  v("planId", m.PlanID);
  v("code", m.Code);
  v("name", m.Name);
  v("nameEn", m.NameEn);
  v("planPeriod", m.PlanPeriod);
  v("currency", m.Currency);
  v("startAt", m.StartAt);
  v("endAt", m.EndAt);
  v("status", m.Status);
  v("source", m.Source);
}

template <class V>
void Fields(V& v, TeamOwner& o) {
  v("userId", o.UserID);
  v("nickname", o.Nickname);
  v("avatar", o.Avatar);
}

template <class V>
void Fields(V& v, TeamPlan& p) {
  v("planId", p.PlanID);
  v("code", p.Code);
  v("name", p.Name);
  v("nameEn", p.NameEn);
  v("currency", p.Currency);
  v("startAt", p.StartAt);
  v("endAt", p.EndAt);
  v("status", p.Status);
}

template <class V>
void Fields(V& v, TeamInfo& t) {
  v("teamId", t.TeamID);
  v("name", t.Name);
  v("role", t.Role);
  v("ownerUserId", t.OwnerUserID);
  v("ownerUser", t.OwnerUser);
  v("plan", t.Plan);
}

template <class V>
void Fields(V& v, UserInfo& u) {
  v("id", u.ID);
  v("created_at", u.CreatedAt);
  v("updated_at", u.UpdatedAt);
  v("deleted_at", u.DeletedAt, base::kAnyJson);
  v("username", u.Username);
  v("password", u.Password);
  v("nickname", u.Nickname);
  v("avatar", u.Avatar);
  v("email", u.Email);
  v("phone", u.Phone);
  v("country", u.Country);
  v("city", u.City);
  v("language", u.Language);
  v("open_id", u.OpenID);
  v("union_id", u.UnionID);
  v("status", u.Status);
  v("last_login_ip", u.LastLoginIP);
  v("last_login_time", u.LastLoginTime);
  v("currentPlan", u.CurrentPlan);
  v("currentTalliverMembership", u.CurrentTalliverMembership);
  v("team", u.Team);
  v("is_logged_in", u.IsLoggedIn);
}

template <class V>
void Fields(V& v, LoginResult& r) {
  v("user_info", r.UserInfo);
  v("expires_at", r.ExpiresAt);
}

template <class V>
void Fields(V& v, DeruModelItem& m) {
  v("id", m.ID);
  v("name", m.Name);
  v("endpoint", m.Endpoint);
  v("icon", m.Icon, base::kOmitEmpty);
  v("context_window", m.ContextWindow, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, DeruModelList& l) {
  v("auto", l.Auto);
  v("cloud", l.Cloud);
}

template <class V>
void Fields(V& v, WechatLoginInfo& i) {
  v("app_id", i.AppID);
  v("app_secret", i.AppSecret);
  v("redirect_uri", i.RedirectURI);
}

template <class V>
void Fields(V& v, WechatLoginPollResult& r) {
  v("status", r.Status);
  v("token", r.Token);
  v("message", r.Message);
}

template <class V>
void Fields(V& v, WechatOAuthExchangeResult& r) {
  v("code", r.Code);
  v("data", r.Data);
  v("message", r.Message);
}

// The records as JSON, keys in declaration order.
base::OrderedJson ToJSON(const UserInfo& u);
base::OrderedJson ToJSON(const LoginResult& r);
base::OrderedJson ToJSON(const DeruModelList& l);
base::OrderedJson ToJSON(const WechatLoginInfo& i);
base::OrderedJson ToJSON(const WechatLoginPollResult& r);
base::OrderedJson ToJSON(const WechatOAuthExchangeResult& r);

// A profile read strictly from JSON, as the account server's "data" and the
// cache file hold it; a value of the wrong type fails.
base::Status ReadUserInfo(const base::Json& j, UserInfo& out);

}  // namespace brindell::service::account
