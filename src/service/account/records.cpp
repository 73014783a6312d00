#include "service/account/records.h"

#include "base/text/record_json.h"

namespace brindell::service::account {

base::OrderedJson ToJSON(const UserInfo& u) { return base::RecordToJSON(u); }
base::OrderedJson ToJSON(const LoginResult& r) { return base::RecordToJSON(r); }
base::OrderedJson ToJSON(const DeruModelList& l) { return base::RecordToJSON(l); }
base::OrderedJson ToJSON(const WechatLoginInfo& i) { return base::RecordToJSON(i); }
base::OrderedJson ToJSON(const WechatLoginPollResult& r) { return base::RecordToJSON(r); }
base::OrderedJson ToJSON(const WechatOAuthExchangeResult& r) { return base::RecordToJSON(r); }

base::Status ReadUserInfo(const base::Json& j, UserInfo& out) { return base::ReadJSONStrict(j, out); }

}  // namespace brindell::service::account
