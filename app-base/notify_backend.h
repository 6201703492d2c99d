// The desktop's notification server as the notification service sees it:
// add or replace a notification under an identifier, withdraw it, and hear
// of the user's clicks and dismissals. The real one speaks freedesktop
// notifications through libnotify; tests put a fake in its place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app_base::notifications {

class Backend {
 public:
  // The user answered the notification of this identifier: clicked it
  // (true) or closed it in any other way (false).
  using Respond = std::function<void(const std::string& identifier, bool clicked)>;

  virtual ~Backend() = default;

  // Runs once, on the worker, before the first add or remove. False when
  // no notification server answers: notifications then go to the log.
  virtual bool set_up(Respond respond) = 0;
  // Shows a notification; one already shown under the same identifier is
  // replaced. The texts are plain: the backend escapes what its server
  // could read as markup. The error's description on failure.
  virtual std::optional<std::string> add(const std::string& identifier, const std::string& title,
                                         const std::string& body) = 0;
  // Withdraws the identifier's notification, if it is still shown.
  virtual void remove(const std::string& identifier) = 0;
};

// The freedesktop notification server of the session bus, by libnotify,
// under the application name.
std::unique_ptr<Backend> libnotify_backend(std::string app_name);

// `&`, `<` and `>` as entities: servers may read a body (and some a title)
// as markup, and peers write these texts.
std::string escape_markup(std::string_view text);

}  // namespace app_base::notifications
