#pragma once

// The system-notification plugin "notification": the page's notifications, shown through
// libnotify (org.freedesktop.Notifications on the session bus), and the page's listeners
// for the user's action on them.
//
// Commands, with the arguments the page sends and the answers it gets:
//
//   plugin:notification|is_permission_granted   {}
//       → true when a notification server answers on the session bus, else false.
//         The desktop asks no permission of its own; no server means no notifications.
//   plugin:notification|request_permission      {}
//       → "granted" or "denied", by the same test.
//   plugin:notification|notify                  {options: {title, body?, extra?}}
//       `title` a string (required), `body` a string, `extra` any JSON value that comes
//       back with the action. → null; "Invalid notification." for other shapes,
//       "Could not show the notification." when the server refuses or is missing.
//   plugin:notification|register_listener       {event: "actionPerformed", handler}
//       `handler` a page channel ("__CHANNEL__:<id>"). → the channel id (a number).
//   plugin:notification|remove_listener         {event: "actionPerformed", channelId}
//       → null; an unknown id is not an error.
//
// When the user acts on a notification (clicks it: the action "default"), every
// registered handler receives
//   {"actionId": "default", "notification": {"id": n, "title": …, "body": …, "extra": …}}
// where `id` numbers the notifications of this run from 1.

#include <string>

#include "shell/app.h"

namespace kestrune::shell {

inline constexpr const char* kNotificationPluginName = "notification";
inline constexpr const char* kNotificationActionEvent = "actionPerformed";

// `app_name` is the name the notification server shows as the sender.
Plugin notification_plugin(std::string app_name);

}  // namespace kestrune::shell
