#include "src/controller/test/Test.h"

#include "core/errorHandler/errorHandler.h"
#include "core/response/response.h"
#include "platform/fmt/fmt.h"
#include "platform/form/form.h"
#include "src/answers/answers.h"

namespace src::controller::test {

namespace {

std::string formatError(const src::lib::auth::apiError& error) {
  return "{Type:" + error.Type + " Parameter:" + error.Parameter + " Message:" + error.Message +
         "}";
}

}  // namespace

std::string FormatUser(const std::optional<src::lib::auth::UserData>& user) {
  if (!user) return "<nil>";
  std::string errors;
  for (const auto& error : user->Errors) {
    if (!errors.empty()) errors += ' ';
    errors += formatError(error);
  }
  // Token and UrlToken are credentials: their names stay in the line, their values never do.
  return "&{UserId:" + user->UserId + " Email:" + user->Email + " Name:" + user->Name +
         " Username:" + user->Username + " Token: UrlToken: Avatar:" + user->Avatar +
         " Language:" + user->Language + " Errors:[" + errors + "]}";
}

void Inicial(platform::http::ResponseWriter&, platform::http::Request& r,
             const core::router::Vars&) {
  platform::fmt::Print(r.context.Value("Username").value_or("<nil>"));

  auto [user, err] = src::lib::auth::GetUser(r);
  platform::fmt::Print(FormatUser(user) + "\n");
  platform::fmt::Print(err ? "true\n" : "false\n");

  if (std::string failure = platform::form::ParseForm(r); !failure.empty()) {
    platform::fmt::Print("ParseForm() err: " + failure);
    src::answers::Count(src::answers::Kind::formFailed);
    return;
  }

  core::errorHandler::Errors Errors;
  Errors.InvalidParameter("username", "Usuário não disponível");
  Errors.InternalError("Ocorreu um erro interno");
  Errors.ActionForbidden("Ocorreu um erro interno2");
  core::response::JSON(Errors);
  src::answers::Count(src::answers::Kind::fixed);
}

}  // namespace src::controller::test
