// The invoke bridge between the page and the program.
//
// The page sees `window.__KESTRUNE__` (defined by the script below, injected at document
// start into our own top-level pages only):
//
//   window.__KESTRUNE__.shell                   true inside the desktop program
//   window.__KESTRUNE__.invoke(cmd, args)       → Promise: the command's JSON value, or a
//                                                 rejection whose reason is the error text
//   window.__KESTRUNE__.transformCallback(fn, once)
//                                               → a channel id; pass the channel as the
//                                                 argument text "__CHANNEL__:<id>" and `fn`
//                                                 receives the program's messages in order
//                                                 (only the first one when `once`)
//
// Every message is checked here: the calling page must be on the app origin and the
// access rules must admit the command for the calling window's label.

#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/json_reader.h"
#include "shell/app_core.h"

namespace kestrune::shell {

const char* const kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrune;
  if (!handler || window.__KESTRUNE__) return;
  const channels = new Map();
  let nextChannel = 1;
  function transformCallback(fn, once) {
    const id = nextChannel++;
    channels.set(id, { fn: typeof fn === 'function' ? fn : () => {}, once: once === true, next: 0, early: new Map() });
    return id;
  }
  function deliver(id, index, message) {
    const channel = channels.get(id);
    if (!channel) return;
    channel.early.set(index, message);
    while (channel.early.has(channel.next)) {
      const next = channel.early.get(channel.next);
      channel.early.delete(channel.next);
      channel.next += 1;
      if (channel.once) channels.delete(id);
      try { channel.fn(next); } catch (e) { console.error(e); }
      if (channel.once) return;
    }
  }
  const LONG_TEXT = 256 * 1024;
  // Resolves once the next frame is drawn; at once when the page draws none (hidden), and
  // soon when a frame does not come.
  const frame = () => new Promise((resolve) => {
    if (document.visibilityState === 'hidden') { resolve(); return; }
    const timer = setTimeout(resolve, 100);
    requestAnimationFrame(() => { clearTimeout(timer); setTimeout(resolve, 0); });
  });
  async function invoke(cmd, args) {
    const message = JSON.parse(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    let text;
    try {
      text = await handler.postMessage(message);
    } catch (e) {
      throw (e && typeof e.message === 'string') ? e.message : String(e);
    }
    // The program answers with the JSON text of {"ok": value} or {"error": text}. Taking
    // in a long text (thousands of items), parsing it and the caller's handling of the
    // value are each a long step of the page: a frame is drawn between them.
    const long = typeof text === 'string' && text.length > LONG_TEXT;
    if (long) await frame();
    let reply = null;
    try { reply = typeof text === 'string' ? JSON.parse(text) : null; } catch (e) { reply = null; }
    if (long) await frame();
    if (reply !== null && typeof reply === 'object' && 'error' in reply) throw String(reply.error);
    return reply === null || typeof reply !== 'object' ? null : reply.ok;
  }
  Object.defineProperty(window, '__KESTRUNE__', {
    value: Object.freeze({ shell: true, invoke, transformCallback, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

namespace {

struct Answer {
  WebKitScriptMessageReply* reply = nullptr;
  std::weak_ptr<WindowCore> window;
  std::function<void(bool, std::string)> sink;
  bool any() const { return reply != nullptr || sink != nullptr; }
};

Answer take(ResponderCore& core) {
  if (core.answered.exchange(true)) return {};
  Answer a{core.reply, std::move(core.window), std::move(core.sink)};
  core.reply = nullptr;
  return a;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A reply on its way: it waits for a value of WebKit's script context as it is now.
struct Outgoing {
  WebKitScriptMessageReply* reply;  // our reference
  std::string envelope;
};

// WebKit reads a reply value in its own script context, and that context is not for
// keeping: when it has been idle for a while WebKit lets it go and makes another, and a
// value made in any context but the current one corrupts the script engine's heap. So a
// reply is made at once in the context of a value WebKit has just handed over: the result
// of a trivial script run in the page, asked for when the reply is ready.
void on_current_context(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Outgoing> out(static_cast<Outgoing*>(data));
  GError* error = nullptr;
  JSCValue* fresh = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (fresh != nullptr) {
    // The envelope's own bytes, handed over rather than copied once more.
    auto* held = new std::string(std::move(out->envelope));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(fresh), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(out->reply, value);
    g_object_unref(value);
    g_object_unref(fresh);
  } else {
    // The page is gone or cannot run script: no one is left to read the answer.
    webkit_script_message_reply_return_error_message(out->reply, "The page could not be answered.");
  }
  if (error != nullptr) g_error_free(error);
  webkit_script_message_reply_unref(out->reply);
}

// Answers on the main thread and releases the reference there.
void deliver(const std::weak_ptr<AppCore>& weak, Answer a, bool ok, std::string text) {
  if (!a.any()) return;
  if (a.sink) {
    a.sink(ok, std::move(text));
    return;
  }
  // Both outcomes travel as the JSON text of {"ok": value} or {"error": text}, which the
  // page's helper script parses and turns into the result or the rejection: an error
  // message would go through a C string and end at a NUL byte. The text is one string
  // however large the value: the page parses it, this process builds no objects for it.
  // `text` is our own JSON (escaped, valid UTF-8), so it holds no NUL byte. The envelope
  // is made here, on the answering thread (a command's, for every command that works off
  // the main thread): a copy of megabytes is no step of the main loop. There only WebKit's
  // own making of the reply remains (one call, in `on_current_context`).
  std::string envelope = ok ? "{\"ok\":" + text + "}" : "{\"error\":" + dump(Json(text)) + "}";
  text = {};
  auto finish = [a = std::move(a), envelope = std::move(envelope)]() mutable {
    auto out = std::make_unique<Outgoing>();
    out->reply = a.reply;
    out->envelope = std::move(envelope);
    auto window = a.window.lock();
    if (!window || window->view == nullptr) {
      webkit_script_message_reply_return_error_message(out->reply, "The page could not be answered.");
      webkit_script_message_reply_unref(out->reply);
      return;
    }
    webkit_web_view_evaluate_javascript(window->view, "0", 1, nullptr, nullptr, nullptr, on_current_context,
                                        out.release());
  };
  auto core = weak.lock();
  if (!core) return;  // the process is ending; nothing can be answered any more
  if (core->main.on_main_thread()) {
    finish();
    return;
  }
  (void)core->main.post(std::move(finish));
}

}  // namespace

ResponderCore::~ResponderCore() {
  Answer a = take(*this);
  if (a.any()) deliver(app, a, false, "Command " + command + " did not answer.");
}

Responder Responder::with_callback(std::function<void(bool ok, std::string text)> sink) {
  auto core = std::make_shared<ResponderCore>();
  core->sink = std::move(sink);
  return Responder(core);
}

void Responder::resolve(Json value) {
  if (!core_) return;
  deliver(core_->app, take(*core_), true, dump(value));
}

void Responder::reject(std::string text) {
  if (!core_) return;
  deliver(core_->app, take(*core_), false, std::move(text));
}

Status Channel::send(const Json& message) const {
  if (!core_) return fail("The channel is closed.");
  auto app = core_->app.lock();
  if (!app) return fail(kMainThreadGone);
  std::lock_guard lock(core_->mu);
  std::string script = "window.__KESTRUNE__&&window.__KESTRUNE__.__deliver(" + std::to_string(core_->id) + "," +
                       std::to_string(core_->next_index) + "," + dump(message) + ")";
  auto posted = app->main.post([window = core_->window, script = std::move(script)]() {
    if (auto w = window.lock(); w && w->view) (void)eval_script(*w, script);
  });
  if (!posted) return posted;
  ++core_->next_index;
  return {};
}

std::uint64_t Channel::id() const { return core_ ? core_->id : 0; }

std::optional<Channel> channel_for(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowCore>& window,
                                   const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view prefix(kChannelPrefix);
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 19) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : std::string_view(text).substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  auto cc = std::make_shared<ChannelCore>();
  cc->app = core;
  cc->window = window;
  cc->id = id;
  return Channel(cc);
}

void handle_page_message(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowCore>& window,
                         JSCValue* message, WebKitScriptMessageReply* reply) {
  auto rc = std::make_shared<ResponderCore>();
  rc->app = core;
  rc->reply = webkit_script_message_reply_ref(reply);
  rc->window = window;
  Responder responder(rc);

  // The page is outside input: read it like every other, keeping integers too wide for
  // 64 bits as integers so that their refusal can name them.
  Json parsed;
  if (char* text = jsc_value_to_json(message, 0)) {
    if (auto read = read_json(text, {.keep_wide_integers = true})) parsed = std::move(*read);
    g_free(text);
  }
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    responder.reject("The command message is malformed.");
    return;
  }
  Invocation invocation;
  invocation.command = parsed["cmd"].get<std::string>();
  rc->command = invocation.command;
  if (auto it = parsed.find("args"); it != parsed.end() && !it->is_null()) {
    if (it->is_object()) invocation.args = std::move(*it);
    else invocation.bytes_payload = true;
  }
  invocation.window = Window{window->label, window};

  bool own_origin = window->view != nullptr && on_app_origin(webkit_web_view_get_uri(window->view));
  if (core->config.check_access) {
    auto admitted = core->config.check_access(invocation.command, window->label, own_origin);
    if (!admitted) {
      responder.reject(admitted.error());
      return;
    }
  } else if (!own_origin) {
    responder.reject("Command " + invocation.command + " not allowed by ACL");
    return;
  }

  std::weak_ptr<AppCore> weak_app = core;
  std::weak_ptr<WindowCore> weak_window = window;
  invocation.channel_from = [weak_app, weak_window](const Json& value) -> std::optional<Channel> {
    auto app = weak_app.lock();
    auto win = weak_window.lock();
    if (!app || !win) return std::nullopt;
    return channel_for(app, win, value);
  };
  invocation.responder = std::move(responder);
  App app(core);
  app.dispatch(std::move(invocation));
}

}  // namespace kestrune::shell
