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
// piece {id, piece, more: true} (with `path` when it is cut by its longest list), after
// which the page posts {rest: id} for each further piece {piece, more} until `more` is
// false.
//
// Every message is checked here: the calling page must be on the app origin and the
// access rules must admit the command for the calling window's label.

#include <algorithm>
#include <cstdint>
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
  // The program's answer, {"ok": value} or {"error": text}: {text} when it comes as one
  // JSON text, {value} when it comes cut by its longest list; null when an answer is not
  // of this form. A long one comes in pieces: the first names the answer, and each
  // further piece is asked for by that name until the last. Cut by a list, the first
  // piece is the answer with that list left empty (`path` names it: object keys and list
  // indexes) and each further piece a JSON list of its next items, parsed as it comes.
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
    const piece = (r) => (r !== null && typeof r === 'object' && typeof r.piece === 'string' ? r : null);
    let part = piece(reply);
    if (part === null || typeof part.id !== 'number') return null;
    const id = part.id;
    const next = async () => piece(await handler.postMessage({ rest: id }));
    if ('path' in part) {
      const value = parsed(part.piece);
      const list = listAt(value, part.path);
      if (list === null) return null;
      while (part.more === true) {
        part = await next();
        const items = part === null ? null : parsed(part.piece);
        if (!Array.isArray(items)) return null;
        for (const item of items) list.push(item);
      }
      return { value };
    }
    const pieces = [part.piece];
    while (part.more === true) {
      part = await next();
      if (part === null) return null;
      pieces.push(part.piece);
    }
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
    let reply = null;
    if (got !== null && 'value' in got) reply = got.value;
    else if (got !== null) {
      // Parsing a long text and the caller's handling of the value are each a long step
      // of the page: a frame is drawn before and between them.
      const long = got.text.length > LONG_TEXT;
      if (long) await frame();
      reply = parsed(got.text) ?? null;
      if (long) await frame();
    }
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
  std::weak_ptr<WindowCore> window;
  AnswerPieces answer;
};

// How long a long answer waits for the page to ask for its next piece. The page asks as
// soon as it has one; an answer it stops asking for (a page that went away in between)
// is dropped then.
constexpr guint kPieceWaitSeconds = 60;

struct Expiry {
  std::weak_ptr<WindowCore> window;
  std::uint64_t id;
};

gboolean expire(gpointer data) {
  auto* e = static_cast<Expiry*>(data);
  if (auto window = e->window.lock()) window->pending.erase(e->id);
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

// The page value of the next piece of a long answer, made in `context`: {piece, more},
// and with the first piece the answer's name `id` and, when it is cut by a list, that
// list's `path`.
JSCValue* next_piece(JSCContext* context, PendingAnswer& pending, std::uint64_t id) {
  const bool first = pending.taken == 0;
  std::vector<std::string>& pieces = pending.answer.pieces;
  JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
  set_property(value, "piece", page_string(context, std::move(pieces[pending.taken])));
  pending.taken += 1;
  set_property(value, "more", jsc_value_new_boolean(context, pending.taken < pieces.size()));
  if (id != 0) set_property(value, "id", jsc_value_new_number(context, static_cast<double>(id)));
  if (first && !pending.answer.path.is_null()) {
    const std::string path = dump(pending.answer.path);
    set_property(value, "path", jsc_value_new_from_json(context, path.c_str()));
  }
  return value;
}

// The page value of a whole answer, or of its first piece when it is long (the rest then
// waits in the window for the page to ask); null when the window is gone.
JSCValue* first_value(JSCContext* context, Outgoing& out) {
  if (out.answer.pieces.size() == 1) return page_string(context, std::move(out.answer.pieces.front()));
  auto window = out.window.lock();
  if (!window) return nullptr;
  std::uint64_t id = window->next_pending++;
  PendingAnswer& pending = window->pending[id];
  pending.answer = std::move(out.answer);
  JSCValue* value = next_piece(context, pending, id);
  pending.expiry = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kPieceWaitSeconds, expire, new Expiry{window, id},
                                              [](gpointer e) { delete static_cast<Expiry*>(e); });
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

// The page asks for the next piece of a long answer of its window: answered at once, in
// the context of the message WebKit has just handed over. An answer is taken once: after
// its last piece, or once it was dropped, its name is no longer known.
void answer_rest(WindowCore& window, const Json& name, JSCValue* message, WebKitScriptMessageReply* reply) {
  bool own_origin = window.view != nullptr && on_app_origin(webkit_web_view_get_uri(window.view));
  auto it = own_origin && name.is_number_unsigned() ? window.pending.find(name.get<std::uint64_t>())
                                                    : window.pending.end();
  if (it == window.pending.end()) {
    webkit_script_message_reply_return_error_message(reply, "The answer is no longer available.");
    return;
  }
  JSCValue* value = next_piece(jsc_value_get_context(message), it->second, 0);
  if (it->second.taken == it->second.answer.pieces.size()) {
    g_source_remove(it->second.expiry);
    window.pending.erase(it);
  }
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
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
  auto finish = [a = std::move(a), answer = answer_pieces(std::move(envelope), std::move(whole))]() mutable {
    auto out = std::make_unique<Outgoing>();
    out->reply = a.reply;
    out->window = a.window;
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

std::size_t piece_end(std::string_view text, std::size_t from, std::size_t most) {
  std::size_t end = from + std::min(most, text.size() - from);
  if (end == text.size()) return end;
  auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // Back to the first byte of the sequence the cut would split: at most three bytes back
  // in valid UTF-8. Text that is not (or a piece that would be empty) is cut where it is.
  std::size_t start = end;
  while (start > from && end - start < 3 && continues(start)) --start;
  return start == from || continues(start) ? end : start;
}

namespace {

// The list with the most items (two at least) in a value, and its path.
struct LongestList {
  Json* list = nullptr;
  Json path;
  Json at = Json::array();  // the path of the value being looked at

  void look(Json& value) {
    if (value.is_array() && value.size() >= 2 && (list == nullptr || value.size() > list->size())) {
      list = &value;
      path = at;
    }
    // Only lists and objects can hold a list: the texts and numbers of thousands of items
    // are passed over.
    if (value.is_object()) {
      for (auto& [key, item] : value.items()) {
        if (item.is_structured()) look_into(key, item);
      }
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i].is_structured()) look_into(i, value[i]);
      }
    }
  }

  void look_into(Json step, Json& item) {
    at.push_back(std::move(step));
    look(item);
    at.erase(at.end() - 1);
  }
};

// `envelope` cut by its longest list, or nullopt where a piece would not fit.
std::optional<AnswerPieces> cut_by_list(Json envelope, std::size_t most) {
  LongestList longest;
  longest.look(envelope);
  if (longest.list == nullptr) return std::nullopt;
  Json taken = std::move(*longest.list);
  *longest.list = Json::array();
  AnswerPieces out;
  out.pieces.push_back(dump(envelope));
  if (out.pieces.front().size() > most) return std::nullopt;
  out.path = std::move(longest.path);
  std::string piece = "[";
  for (const Json& item : taken) {
    std::string text = dump(item);
    if (text.size() + 2 > most) return std::nullopt;
    if (piece.size() + text.size() + 1 > most) {
      piece.back() = ']';
      out.pieces.push_back(std::move(piece));
      piece = "[";
    }
    piece += text;
    piece += ',';
  }
  piece.back() = ']';
  out.pieces.push_back(std::move(piece));
  return out;
}

}  // namespace

AnswerPieces answer_pieces(std::string text, Json envelope, std::size_t most) {
  if (text.size() <= most) return {.pieces = {std::move(text)}, .path = nullptr};
  if (!envelope.is_null()) {
    if (auto cut = cut_by_list(std::move(envelope), most)) return std::move(*cut);
  }
  AnswerPieces out;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = piece_end(text, from, most);
    out.pieces.push_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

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
  if (parsed.is_object() && parsed.size() == 1 && parsed.contains("rest")) {
    answer_rest(*window, parsed["rest"], message, reply);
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
