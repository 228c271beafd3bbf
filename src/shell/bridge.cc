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
// Underneath, the page posts {cmd, args} to the script message handler and gets one
// reply: the JSON text of {"ok": value} or {"error": text}; for a long text, its first
// piece {id, index: 0, count, piece} (with `path` when it is cut by its longest list),
// after which the page posts {rest: id, index} for each further piece {id, index, count,
// piece} in turn. The page uses a long answer whole or not at all: a piece refused
// fails the call with the refusal, a piece that is not the one asked for (another
// answer's, a repeated or a skipped one) with "The answer arrived incomplete.".
//
// Every message is checked here: the calling page must be on the app origin and the
// access rules must admit the command for the calling window's label.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/json_reader.h"
#include "os/memory.h"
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
  // The program's answer, {"ok": value} or {"error": text}: {text} when it comes as one
  // JSON text, {value} when it comes cut by its longest list. A long one comes in pieces,
  // each {id, index, count, piece}: the first names the answer, and each further piece is
  // asked for by that name and its index until the last. Cut by a list, the first piece
  // is the answer with that list left empty (`path` names it: object keys and list
  // indexes) and each further piece a JSON list of its next items, parsed as it comes.
  // A piece that is not the one asked for (another answer's, a repeated or a skipped one)
  // or a refused one fails the whole answer: it is never used short.
  const INCOMPLETE = 'The answer arrived incomplete.';
  const UNREADABLE = 'The answer could not be read.';
  const own = (value, step) => value !== null && typeof value === 'object' && Object.prototype.hasOwnProperty.call(value, step)
    && (Array.isArray(value) ? Number.isInteger(step) : typeof step === 'string');
  function listAt(value, path) {
    if (!Array.isArray(path) || path.length === 0) return null;
    for (const step of path) {
      if (!own(value, step)) return null;
      value = value[step];
    }
    return Array.isArray(value) && value.length === 0 ? value : null;
  }
  const parsed = (text) => { try { return JSON.parse(text); } catch (e) { return undefined; } };
  async function answer(reply) {
    if (typeof reply === 'string') return { text: reply };
    if (reply === null || typeof reply !== 'object') throw UNREADABLE;
    const { id, count } = reply;
    const piece = (r, index) => r !== null && typeof r === 'object' && typeof r.piece === 'string'
      && r.id === id && r.index === index && r.count === count;
    if (!Number.isSafeInteger(id) || !Number.isSafeInteger(count) || count < 2 || !piece(reply, 0)) throw INCOMPLETE;
    let index = 0;
    const next = async () => {
      index += 1;
      const part = await handler.postMessage({ rest: id, index });
      if (!piece(part, index)) throw INCOMPLETE;
      return part.piece;
    };
    if ('path' in reply) {
      const value = parsed(reply.piece);
      const list = listAt(value, reply.path);
      if (list === null) throw UNREADABLE;
      while (index + 1 < count) {
        const items = parsed(await next());
        if (!Array.isArray(items)) throw UNREADABLE;
        for (const item of items) list.push(item);
      }
      return { value };
    }
    const pieces = [reply.piece];
    while (index + 1 < count) pieces.push(await next());
    return { text: pieces.join('') };
  }
  async function invoke(cmd, args) {
    const message = JSON.parse(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    let got;
    try {
      got = await answer(await handler.postMessage(message));
    } catch (e) {
      throw (e && typeof e.message === 'string') ? e.message : String(e);
    }
    let reply = got.value;
    if (!('value' in got)) {
      // Parsing a long text and the caller's handling of the value are each a long step
      // of the page: a frame is drawn before and between them.
      const long = got.text.length > LONG_TEXT;
      if (long) await frame();
      reply = parsed(got.text);
      if (long) await frame();
    }
    if (reply === null || typeof reply !== 'object') throw UNREADABLE;
    if ('error' in reply) throw String(reply.error);
    if (!('ok' in reply)) throw UNREADABLE;
    return reply.ok;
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

// Gives the memory of a long answer back to the system once the answer is let go (taken
// whole, broken or dropped): its buffers were made on a command's thread and, freed,
// would stay with that thread's heap. One pass at a time, off the main thread; a pass
// asked for while one waits to start is that one.
void give_back_memory(const std::weak_ptr<AppCore>& weak) {
  static std::atomic<bool> queued{false};
  auto core = weak.lock();
  if (!core || queued.exchange(true)) return;
  core->blocking_pool.spawn([] {
    queued = false;
    os::give_back_free_memory();
  });
}

// A reply on its way: it waits for a value of WebKit's script context as it is now.
struct Outgoing {
  WebKitScriptMessageReply* reply;  // our reference
  std::weak_ptr<WindowCore> window;
  std::weak_ptr<AppCore> app;
  AnswerPieces answer;
  ~Outgoing() {
    if (answer.pieces.size() > 1) {
      answer = {};
      give_back_memory(app);
    }
  }
};

}  // namespace

std::chrono::milliseconds long_answer_wait() {
  // The page asks for the next piece as soon as it has one; an answer it stops asking for
  // (a page that went away in between) is dropped after this long. A test build may
  // shorten it with KESTRUNE_TEST_ANSWER_WAIT_MS.
  std::chrono::milliseconds wait{60'000};
#ifdef KESTRUNE_TEST_BUILD
  if (const char* text = std::getenv("KESTRUNE_TEST_ANSWER_WAIT_MS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*end == '\0' && value > 0 && value <= wait.count()) wait = std::chrono::milliseconds(value);
  }
#endif
  return wait;
}

namespace {

gboolean expire_answers(gpointer data);

// Keeps a source that drops the window's long answers once their wait has ended: set for
// the first end of a wait; when it comes, the answers still asked for wait on.
void arm_expiry(const std::shared_ptr<WindowCore>& window, std::optional<LongAnswers::Clock::time_point> end) {
  if (window->answer_expiry != 0 || !end) return;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - LongAnswers::Clock::now());
  const guint ms = static_cast<guint>(std::max<std::int64_t>(left.count(), 1));
  window->answer_expiry = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, expire_answers,
                                             new std::weak_ptr<WindowCore>(window),
                                             [](gpointer w) { delete static_cast<std::weak_ptr<WindowCore>*>(w); });
}

gboolean expire_answers(gpointer data) {
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!window) return G_SOURCE_REMOVE;
  window->answer_expiry = 0;
  const std::size_t before = window->answers.size();
  arm_expiry(window, window->answers.expire(LongAnswers::Clock::now()));
  if (window->answers.size() < before) give_back_memory(window->app);
  return G_SOURCE_REMOVE;
}

// A page string made of `text`'s own bytes, handed over rather than copied once more.
JSCValue* page_string(JSCContext* context, std::string&& text) {
  auto* held = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

void set_property(JSCValue* object, const char* name, JSCValue* value) {
  jsc_value_object_set_property(object, name, value);
  g_object_unref(value);
}

// The page value of a piece of a long answer, made in `context`: {id, index, count,
// piece}, and with the first piece of an answer cut by a list that list's `path`.
JSCValue* piece_value(JSCContext* context, LongAnswers::Piece piece) {
  JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
  set_property(value, "id", jsc_value_new_number(context, static_cast<double>(piece.id)));
  set_property(value, "index", jsc_value_new_number(context, static_cast<double>(piece.index)));
  set_property(value, "count", jsc_value_new_number(context, static_cast<double>(piece.count)));
  set_property(value, "piece", page_string(context, std::move(piece.text)));
  if (!piece.path.is_null()) set_property(value, "path", jsc_value_new_from_json(context, dump(piece.path).c_str()));
  return value;
}

// The page value of a whole answer, or of its first piece when it is long (the rest then
// waits in the window for the page to ask); null when the window is gone.
JSCValue* first_value(JSCContext* context, Outgoing& out) {
  if (out.answer.pieces.size() == 1) return page_string(context, std::move(out.answer.pieces.front()));
  auto window = out.window.lock();
  if (!window) return nullptr;
  const auto now = LongAnswers::Clock::now();
  JSCValue* value = piece_value(context, window->answers.start(std::move(out.answer), now));
  out.answer = {};
  arm_expiry(window, now + window->answers.wait());
  return value;
}

// WebKit reads a reply value in its own script context, and that context is not for
// keeping: when it has been idle for a while WebKit lets it go and makes another, and a
// value made in any context but the current one corrupts the script engine's heap. So a
// reply is made at once in the context of a value WebKit has just handed over: the result
// of a trivial script run in the page, asked for when the reply is ready.
void on_current_context(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Outgoing> out(static_cast<Outgoing*>(data));
  GError* error = nullptr;
  JSCValue* fresh = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  JSCValue* value = fresh != nullptr ? first_value(jsc_value_get_context(fresh), *out) : nullptr;
  if (value != nullptr) {
    webkit_script_message_reply_return_value(out->reply, value);
    g_object_unref(value);
  } else {
    // The page is gone or cannot run script: no one is left to read the answer.
    webkit_script_message_reply_return_error_message(out->reply, "The page could not be answered.");
  }
  if (fresh != nullptr) g_object_unref(fresh);
  if (error != nullptr) g_error_free(error);
  webkit_script_message_reply_unref(out->reply);
}

// The page asks for a piece of a long answer of its window, {rest: id, index}: answered
// at once, in the context of the message WebKit has just handed over.
void answer_rest(const std::shared_ptr<WindowCore>& window, const Json& request, JSCValue* message,
                 WebKitScriptMessageReply* reply) {
  if (window->view == nullptr || !on_app_origin(webkit_web_view_get_uri(window->view))) {
    webkit_script_message_reply_return_error_message(reply, kAnswerGone);
    return;
  }
  const std::size_t before = window->answers.size();
  auto piece = window->answers.take(request["rest"], request["index"], LongAnswers::Clock::now());
  if (!piece) {
    webkit_script_message_reply_return_error_message(reply, piece.error().c_str());
  } else {
    JSCValue* value = piece_value(jsc_value_get_context(message), std::move(*piece));
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  // The answer was taken whole or broken.
  if (window->answers.size() < before) give_back_memory(window->app);
}

// Answers on the main thread and releases the reference there.
void deliver(const std::weak_ptr<AppCore>& weak, Answer a, bool ok, std::string text, Json value = nullptr) {
  if (!a.any()) return;
  if (a.sink) {
    a.sink(ok, std::move(text));
    return;
  }
  // Both outcomes travel as the JSON text of {"ok": value} or {"error": text}, which the
  // page's helper script parses and turns into the result or the rejection: an error
  // message would go through a C string and end at a NUL byte. The page parses the text,
  // this process builds no objects for it. `text` is our own JSON (escaped, valid UTF-8),
  // so it holds no NUL byte. The envelope is made here, on the answering thread (a
  // command's, for every command that works off the main thread): a copy of megabytes is
  // no step of the main loop. There only WebKit's own making of the reply remains, and
  // its time grows with the text: a long text goes to the page in pieces of at most
  // `kAnswerPiece` bytes, one main-loop step each, that the page asks for in turn (and,
  // cut by its longest list, parses in turn).
  std::string envelope = ok ? "{\"ok\":" + text + "}" : "{\"error\":" + dump(Json(text)) + "}";
  text = {};
  Json whole;
  if (ok && envelope.size() > kAnswerPiece) whole["ok"] = std::move(value);
  value = nullptr;
  auto finish = [weak, a = std::move(a), answer = answer_pieces(std::move(envelope), std::move(whole))]() mutable {
    auto out = std::make_unique<Outgoing>();
    out->reply = a.reply;
    out->window = a.window;
    out->app = weak;
    out->answer = std::move(answer);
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
  std::string text = dump(value);
  deliver(core_->app, take(*core_), true, std::move(text), std::move(value));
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
  // The page is outside input: read it like every other, keeping integers too wide for
  // 64 bits as integers so that their refusal can name them.
  Json parsed;
  if (char* text = jsc_value_to_json(message, 0)) {
    if (auto read = read_json(text, {.keep_wide_integers = true})) parsed = std::move(*read);
    g_free(text);
  }
  if (parsed.is_object() && parsed.size() == 2 && parsed.contains("rest") && parsed.contains("index")) {
    answer_rest(window, parsed, message, reply);
    return;
  }

  auto rc = std::make_shared<ResponderCore>();
  rc->app = core;
  rc->reply = webkit_script_message_reply_ref(reply);
  rc->window = window;
  Responder responder(rc);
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
