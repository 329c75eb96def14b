// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Build tool: writes the gtk-doc comment blocks of every per-method function
// and signal from the method table, and turns the headers' SECTION blocks
// into pages of the HTML reference.
//
// The table gives each method's summary and each argument's description;
// the type mapping (interface_contract.hpp) gives the GObject Introspection
// annotations and the ownership of each value; the text that a family
// shares is written here once per family. g-ir-scanner reads the output
// beside the public headers, so the GIR, the typelib and the reference all
// carry these blocks.
//
// A function or signal that a header documents itself keeps that block:
// the tool writes none for it. The one-shot functions are the rows' CSymbol
// values that the library exports (abi/libvelmor.symbols).
//
// The pages are the SECTION blocks and the content files given with
// --content (Markdown, page.md.in for page.md). In both, a line "{{example FILE NAME}}" becomes the
// code of FILE (under --source-dir) between its lines "shown in the
// reference: NAME" and "end of what the reference shows", so that a page
// shows the code that the tests build and run; "{{service errors}}" becomes
// the list of velmor-service's error names (velmor_service_errors.hpp,
// which also gives each call's page the names that it is answered with).
//
// Usage: velmor-doc-blocks --symbols FILE --namespace NS --interface NAME
//          --output FILE [--pages DIR --source-dir DIR [--content FILE]...]
//          HEADER...
#include "interface_contract.hpp"
#include "scdoc_text.hpp"
#include "velmor_service_errors.hpp"

#include <velmor_config.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using velmor::Arg;
using velmor::ArgList;
using velmor::Method;

// ---------------------------------------------------------------------------
// Names

template <auto Write>
std::string
written(std::string_view name)
{
  // The writer runs twice: with a null buffer it only reports the length, which sizes the string,
  // and the second run fills that string in place. Both runs must agree on the length for one
  // name, or the second would leave padding or run past the end.
  std::string s(Write(name, nullptr), '\0');
  Write(name, s.data());
  return s;
}

std::string
stem(std::string_view name)
{
  return written<velmor::stem>(name);
}

std::string
handle_signal(std::string_view name)
{
  return written<velmor::handle_signal>(name);
}

// How the reference links to a symbol, by its name in the typelib: the
// scanner's options in CMakeLists.txt fix those names.
struct Links
{
  std::string ns;    // the namespace, "Velmor"
  std::string iface; // the interface type's name in it, "Velmor"

  std::string
  method(const std::string &name) const
  {
    return "[method@" + ns + "." + iface + "." + name + "]";
  }
  std::string
  signal(const std::string &name) const
  {
    return "[signal@" + ns + "." + iface + "::" + name + "]";
  }
  // A one-shot function, by its C name: the namespace's function.
  std::string
  function(std::string_view csymbol) const
  {
    constexpr std::string_view kPrefix = "velmor_";
    return "[func@" + ns + "." + std::string(csymbol.substr(kPrefix.size())) + "]";
  }
  std::string
  interface() const
  {
    return "[iface@" + ns + "." + iface + "]";
  }
  // The names Proxy and Skeleton are fixed here and do not follow the --interface option; only the
  // namespace varies.
  std::string
  proxy() const
  {
    return "[class@" + ns + ".Proxy]";
  }
  std::string
  skeleton() const
  {
    return "[class@" + ns + ".Skeleton]";
  }
};

// ---------------------------------------------------------------------------
// Text

// A block: its identifier, parameters in order, paragraphs, and Returns.
// The first paragraph is plain text: the reference's search shows a block's
// first words as they are written, markup included.
struct Block
{
  std::string identifier;
  // Name and text of each parameter, in the order of the C signature. The text may open with
  // annotations in the form "(nullable): ", which put() separates again when it writes the block.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> paragraphs;
  // Left empty for a function without a return value; put() then writes no Returns part.
  std::string returns;
};

// Writes `head` (a parameter's name and annotations, which must stay on one
// line), then `text` wrapped at 79 columns behind " * ", continuation lines
// indented by `hanging`. A Markdown link is not broken.
void
put_wrapped(std::ostream &out, const std::string &head, std::string text,
            const std::string &hanging)
{
  // The limit counts bytes and includes the leading " *". A line of exactly 79 is kept; one of 80
  // is broken.
  constexpr std::size_t kWidth = 79;
  constexpr char kJoin = '\x01'; // a space inside a link while the text is split
  // Spaces up to the closing parenthesis of a link are swapped for a byte that stream extraction
  // does not treat as white space, so the link comes out below as one word. When no "](" or no ")"
  // lies ahead, no later link can be complete either, and the search ends.
  for (std::size_t open = text.find('['); open != std::string::npos; open = text.find('[', open))
  {
    std::size_t close = text.find("](", open);
    std::size_t end = close == std::string::npos ? close : text.find(')', close);
    if (end == std::string::npos)
      break;
    for (std::size_t i = open; i < end; i++)
      if (text[i] == ' ')
        text[i] = kJoin;
    open = end;
  }
  // Extraction by words also collapses runs of spaces and newlines, so the layout of the incoming
  // text has no effect on the output.
  std::istringstream words(text);
  std::string word, line = " *";
  if (!head.empty())
    line += " " + head;
  // Tells a line that holds only the star or the head from one that already has a word. Without it
  // a first word too long for the width would be pushed down and leave an empty line above it.
  bool line_has_words = false;
  while (words >> word)
  {
    for (char &c : word)
      if (c == kJoin)
        c = ' ';
    // The candidate line is built first and measured afterwards. If it is too long, the old line
    // is written and the word opens a new one; with a hanging indent of two spaces that line
    // starts with " *   ". A single word longer than the width is written whole on a line of its
    // own.
    std::string next = line + " " + word;
    if (next.size() > kWidth && line_has_words)
    {
      out << line << "\n";
      next = " *" + hanging + " " + word;
    }
    line = next;
    line_has_words = true;
  }
  // The last line is still pending when the words run out. With empty text this writes the head
  // alone.
  out << line << "\n";
}

// "annotations:" of a parameter's text, split off so that they stay on the
// parameter's line.
std::pair<std::string, std::string>
split_annotations(const std::string &text)
{
  if (text.empty() || text[0] != '(')
    return { {}, text };
  std::size_t colon = text.find("): ");
  if (colon == std::string::npos)
    return { {}, text };
  return { text.substr(0, colon + 2), text.substr(colon + 3) };
}

// Writes the parts in the order that gtk-doc comments use: identifier, parameters, paragraphs,
// Returns. The annotations go into the head given to put_wrapped(), which is not wrapped, so they
// cannot slip to a continuation line.
void
put(std::ostream &out, const Block &block)
{
  out << "/**\n * " << block.identifier << ":\n";
  for (const auto &[name, text] : block.params)
  {
    const auto [annotations, description] = split_annotations(text);
    put_wrapped(out, "@" + name + ":" + (annotations.empty() ? "" : " " + annotations), description,
                "  ");
  }
  for (const std::string &paragraph : block.paragraphs)
  {
    // The bare star line separates paragraphs; without it the scanner would join a paragraph to
    // the text before it.
    out << " *\n";
    put_wrapped(out, {}, paragraph, "");
  }
  if (!block.returns.empty())
  {
    out << " *\n";
    const auto [annotations, description] = split_annotations(block.returns);
    put_wrapped(out, "Returns:" + (annotations.empty() ? "" : " " + annotations), description,
                "  ");
  }
  out << " */\n\n";
}

// "annotations: text", or the text alone when there are none.
std::string
annotated(std::string_view annotations, const std::string &text)
{
  // This builds the form that split_annotations() takes apart. Empty annotations need their own
  // case, since the text would otherwise begin with a stray ": ".
  return annotations.empty() ? text : std::string(annotations) + ": " + text;
}

// These two signatures are the ones that reach C as a GVariant. The C type alone does not tell a
// reader what is inside, so described() adds the D-Bus signature for them.
bool
is_variant(const Arg &arg)
{
  velmor::Sig sig = velmor::sig_of(arg.signature);
  return sig == velmor::Sig::ai || sig == velmor::Sig::aas;
}

// The description of a value, with its D-Bus type where C sees a GVariant.
std::string
described(const Arg &arg)
{
  std::string text(arg.doc);
  if (is_variant(arg))
    text += ", a [struct@GLib.Variant] of type \"" + std::string(arg.signature) + "\"";
  return text;
}

std::string
in_value(const Arg &arg)
{
  return annotated(velmor::doc_mapping(arg.signature).in, described(arg));
}

// An out argument is described from the caller's side: the location may be %NULL when the value is
// not wanted, and the release function is named only where the type mapping gives one. A plain
// number therefore gets no advice about freeing if its mapping has an empty release.
std::string
out_location(const Arg &arg)
{
  const velmor::DocMapping doc = velmor::doc_mapping(arg.signature);
  std::string text = "return location for " + described(arg) + ", or %NULL";
  if (!doc.release.empty())
    text += "; free it with " + std::string(doc.release);
  return annotated(doc.out, text);
}

// Completions have annotations of their own in the mapping, because here a value that is an out
// argument on D-Bus is passed into a C function.
std::string
completion_value(const Arg &arg)
{
  return annotated(velmor::doc_mapping(arg.signature).completion, described(arg));
}

// Carries no annotations, which suits a signal's block. A value that the mapping marks as lent
// gets the warning about its lifetime, so a handler that answers later knows it has to copy what
// it needs.
std::string
handler_value(const Arg &arg)
{
  std::string text = described(arg);
  if (velmor::doc_mapping(arg.signature).lent)
    text += "; valid only while the handler runs";
  return text;
}

// A handler's value with its annotations, for the class handler, whose
// parameters have no GType to tell a string array from a string.
std::string
handler_in_value(const Arg &arg)
{
  return annotated(velmor::doc_mapping(arg.signature).in, handler_value(arg));
}

// Appends one parameter per argument in table order, with `text` choosing the point of view:
// caller, completion or handler. The prefix and name together must equal the parameter's name in
// the C declaration, because the scanner matches descriptions to parameters by name.
void
add_args(Block &block, const ArgList &args, const std::string &prefix,
         std::string (*text)(const Arg &))
{
  for (std::size_t j = 0; j < args.size; j++)
    block.params.emplace_back(prefix + std::string(args.items[j].name), text(args.items[j]));
}

const char kCancellable[] = "(nullable): a [class@Gio.Cancellable], or %NULL";
const char kError[] = "return location for a [struct@GLib.Error], or %NULL";
const char kCallsPage[] = "See [Calls on a proxy](calls.html) for the rules of every call.";
const char kErrorsPage[] = "service-errors.html";

// The error names that velmor-service answers a method with, for the pages
// of its calls: "A, B and C".
std::string
errors_paragraph(const Method &row)
{
  std::vector<std::string> names;
  for (const velmor::ServiceError &error : velmor::kServiceErrors)
    if ((" " + std::string(error.methods) + " ").find(" " + std::string(row.name) + " ")
        != std::string::npos)
      names.push_back("[" VELMOR_SERVICE_NAME ".Error." + std::string(error.name) + "]("
                      + kErrorsPage + ")");
  const std::string page = std::string("[Errors of the service](") + kErrorsPage + ")";
  if (names.empty())
    return "velmor-service answers " + std::string(row.name)
           + " with no error name of its own; see " + page + ".";
  std::string list;
  for (std::size_t i = 0; i < names.size(); i++)
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return "velmor-service refuses " + std::string(row.name) + " with " + list + "; see " + page
         + ".";
}

// Shared by the finish function and the blocking call, which report their result in the same way.
// The remark about out values appears only for methods that have some.
std::string
call_returns(const Method &row)
{
  std::string text = "%TRUE when the service answered";
  if (row.out.size > 0)
    text += ", with the out values stored";
  return text
         + "; %FALSE with @error set when the call failed or the service answered with an "
           "error";
}

// ---------------------------------------------------------------------------
// The blocks of one row

std::vector<Block>
call_blocks(const Method &row, const Links &links)
{
  const std::string name = stem(row.name);
  const std::string dbus(row.name);
  std::vector<Block> blocks;

  Block start{ "velmor__call_" + name, {}, {}, {} };
  start.params.emplace_back("proxy", "a " + links.proxy());
  add_args(start, row.in, "", in_value);
  start.params.emplace_back("cancellable", kCancellable);
  start.params.emplace_back("callback",
                            "(nullable) (scope async): called with the reply, in the "
                            "thread-default main context of the calling thread; %NULL to send "
                            "the call without asking for a reply");
  start.params.emplace_back("user_data", "data for @callback");
  start.paragraphs = { std::string(row.summary),
                       "Sends " + dbus + " and returns at once; @callback gets the reply from "
                           + links.method("call_" + name + "_finish") + ". " + kCallsPage };
  blocks.push_back(start);

  Block finish{ "velmor__call_" + name + "_finish", {}, {}, call_returns(row) };
  finish.params.emplace_back("proxy", "a " + links.proxy());
  add_args(finish, row.out, "out_", out_location);
  finish.params.emplace_back("res", "the [iface@Gio.AsyncResult] given to the callback of "
                                        + links.method("call_" + name));
  finish.params.emplace_back("error", kError);
  finish.paragraphs = { "Finishes an asynchronous call of " + dbus + ": its reply.",
                        dbus + ": " + std::string(row.summary),
                        "Call it in the callback of " + links.method("call_" + name)
                            + ", with the result that the callback was given. " + kCallsPage,
                        errors_paragraph(row) };
  blocks.push_back(finish);

  Block sync{ "velmor__call_" + name + "_sync", {}, {}, call_returns(row) };
  sync.params.emplace_back("proxy", "a " + links.proxy());
  add_args(sync, row.in, "", in_value);
  add_args(sync, row.out, "out_", out_location);
  sync.params.emplace_back("cancellable", kCancellable);
  sync.params.emplace_back("error", kError);
  sync.paragraphs
      = { std::string(row.summary),
          "Sends " + dbus + " and blocks the calling thread until the reply. " + kCallsPage,
          errors_paragraph(row) };
  blocks.push_back(sync);
  return blocks;
}

Block
completion_block(const Method &row, const Links &links)
{
  const std::string name = stem(row.name);
  const std::string dbus(row.name);
  Block block{ "velmor__complete_" + name, {}, {}, {} };
  block.params.emplace_back("object", "the " + links.skeleton() + " that received the call");
  block.params.emplace_back("invocation",
                            "(transfer none): the invocation that a handler of "
                                + links.signal(handle_signal(row.name))
                                + " took; the completion consumes the reference that the call "
                                  "came with");
  add_args(block, row.out, "", completion_value);
  block.paragraphs = { "Sends the successful reply to a call of " + dbus + ".",
                       dbus + ": " + std::string(row.summary),
                       "It consumes @invocation; a completion refused because the call was "
                       "already answered spends no reference. See "
                       "[Completions](completions.html)." };
  return block;
}

Block
handle_block(const Method &row, const Links &links)
{
  const std::string name = stem(row.name);
  const std::string dbus(row.name);
  // A signal is documented as type, two colons and signal name. The type is the C name written
  // out, not the name from the --interface option that the links use.
  Block block{ "Velmor::" + handle_signal(row.name), {}, {}, {} };
  block.params.emplace_back("object", "the " + links.skeleton() + " that received the call");
  block.params.emplace_back("invocation", "the call, to be answered with "
                                              + links.method("complete_" + name)
                                              + " or an error reply");
  // The in arguments follow the object and the invocation, the order in which a handler receives
  // them. They are given without annotations, unlike those of the class handler below.
  add_args(block, row.in, "", handler_value);
  block.paragraphs = { "Emitted by a skeleton for each incoming call of " + dbus + ".",
                       dbus + ": " + std::string(row.summary),
                       "A " + links.skeleton()
                           + " emits it; see [Serving calls](skeleton.html) for the rule that "
                             "every handler follows." };
  // The return value decides who owes the reply. After %TRUE no other handler will answer, so a
  // handler that returns it without ever completing the call leaves the client waiting until its
  // timeout.
  block.returns = "%TRUE when the handler takes the call, which it then answers exactly once, "
                  "now or later; %FALSE to leave the call to the next handler, or to the "
                  "skeleton's %G_DBUS_ERROR_UNKNOWN_METHOD reply";
  return block;
}

// The class handler of a handle signal, for a class derived from the
// skeleton that serves a method itself.
Block
vfunc_block(const Method &row, const Links &links)
{
  const std::string name = stem(row.name);
  // The identifier uses the field name of the slot, built from the stem, whereas the signal's
  // block uses the spelling from handle_signal(). The two must not be exchanged, or the scanner
  // would find nothing to attach the block to.
  Block block{ "VelmorIface::handle_" + name, {}, {}, {} };
  block.params.emplace_back("object", "the " + links.skeleton() + " that received the call");
  block.params.emplace_back("invocation", "the call, to be answered with "
                                              + links.method("complete_" + name)
                                              + " or an error reply");
  add_args(block, row.in, "", handler_in_value);
  block.paragraphs = { "The class handler of the handle signal of " + std::string(row.name) + ".",
                       "It receives the values of " + links.signal(handle_signal(row.name))
                           + " and follows the same rule." };
  block.returns = "%TRUE when it takes the call";
  return block;
}

Block
one_shot_block(const Method &row)
{
  Block block{ std::string(row.csymbol), {}, {}, {} };
  add_args(block, row.in, "", in_value);
  add_args(block, row.out, "", out_location);
  block.params.emplace_back("error", kError);
  block.paragraphs
      = { std::string(row.summary),
          std::string(row.name)
              + " in one blocking call on the system bus; see [One-shot calls](one-shot.html).",
          errors_paragraph(row) };
  block.returns = row.out.size > 0 ? "%TRUE when the service answered, with the out values "
                                     "stored; %FALSE with @error set otherwise"
                                   : "%TRUE when the service answered; %FALSE with @error set "
                                     "otherwise";
  return block;
}

// The class structure: one slot per handle signal in slot order, then the
// signal's slot.
Block
iface_block(const Links &links)
{
  Block block{ "VelmorIface", {}, {}, {} };
  block.params.emplace_back("parent_iface", "the parent interface");
  // slot_index() maps a method to its slot, and this needs the reverse. The outer loop walks the
  // slots and the inner one looks for the method that belongs there, so the parameters come out in
  // slot order even though the table may be sorted differently. A slot that no method maps to
  // would simply be missing from the list.
  for (std::size_t index = 0; index < velmor::kNumMethods; index++)
    for (std::size_t m = 0; m < velmor::kNumMethods; m++)
      if (velmor::slot_index(m) == index)
        block.params.emplace_back("handle_" + stem(velmor::kMethods[m].name),
                                  "the class handler of "
                                      + links.signal(handle_signal(velmor::kMethods[m].name)));
  // The signal has two spellings: the stem names the slot in the structure, and the GObject form
  // names the signal in links.
  const std::string updated = written<velmor::gobject_signal>(velmor::kSignalName);
  block.params.emplace_back(stem(velmor::kSignalName),
                            "the class handler of " + links.signal(updated));
  // The slot count in this text is written out and is not computed from kNumMethods, so it has to
  // be kept in step with the table by hand.
  block.paragraphs = {
    "The class structure of the interface: one class handler per signal.",
    "It belongs to " + links.interface() + ".",
    "The 34 handle slots are sorted by method name stem in byte order and the signal slot comes "
    "last: this order is ABI. A handle slot receives the object, the invocation and the "
    "method's in values; it returns %TRUE when it has taken the call. All slots are %NULL by "
    "default; a class derived from "
        + links.skeleton()
        + " may set handle slots to serve methods "
          "without connecting handlers.",
  };
  return block;
}

Block
updated_vfunc_block(const Links &links)
{
  const std::string updated = written<velmor::gobject_signal>(velmor::kSignalName);
  Block block{ "VelmorIface::" + stem(velmor::kSignalName), {}, {}, {} };
  // The object is described as the interface because proxies and skeletons both emit this signal,
  // unlike the handle signals, which come from a skeleton.
  block.params.emplace_back("object", "the " + links.interface() + " that emits the signal");
  // The same sentence comes twice on purpose: first as plain text for the search, then with the
  // link.
  block.paragraphs = { "The class handler of the signal " + updated + ".",
                       "The class handler of " + links.signal(updated) + ". That of a "
                           + links.skeleton() + " sends the D-Bus signal." };
  return block;
}

Block
updated_block(const Links &links)
{
  Block block{ "Velmor::" + written<velmor::gobject_signal>(velmor::kSignalName), {}, {}, {} };
  block.params.emplace_back("object", "the " + links.interface() + " that emits it");
  // The summary comes from the contract, but the name of the emit function is spelled out below,
  // so a change of kSignalName does not reach it.
  block.paragraphs = {
    std::string(velmor::kSignalSummary),
    "A " + links.proxy() + " emits it for each \"" + std::string(velmor::kSignalName)
        + "\" of the service, in the thread-default main context of the thread that constructed "
          "the proxy. On a "
        + links.skeleton() + ", " + links.method("emit_user_database_updated")
        + " emits it, which sends the D-Bus signal.",
  };
  return block;
}

// ---------------------------------------------------------------------------
// The lists of the section pages

// What a section page describes, linked one by one, so that the page is a
// way into the reference and not only the header's overview.
std::string
page_index(const std::string &page, const Links &links, const std::set<std::string> &symbols)
{
  // The result is appended to the body of the page, and each list opens with a newline to leave a
  // blank line after that body. A page whose name matches no branch gets an empty string and keeps
  // just its header text. Renaming a SECTION block in a header thus drops its list without any
  // message.
  std::ostringstream out;
  auto row_head = [](const Method &row) { return "- **" + std::string(row.name) + "**: "; };
  if (page == "one-shot")
  {
    out << "\n## The functions\n\n";
    // The filter is the same test by which main() decides whether to write a one-shot block, so a
    // function that the library does not export is not linked here.
    for (const Method &row : velmor::kMethods)
      if (symbols.count(std::string(row.csymbol)) > 0)
        out << row_head(row) << row.summary << " " << links.function(row.csymbol) << "\n";
    out << "\nThe error domain of the failures that the layer detects itself is "
        << "[error@" << links.ns << ".LibError], its quark "
        << links.function("velmor_lib_error_quark") << ".\n";
  }
  else if (page == "calls")
  {
    out << "\n## The calls\n\nEach method's asynchronous call, finish function and blocking "
           "call.\n\n";
    // No filter is needed for this list or the two that follow: main() builds the call, completion
    // and signal blocks for every row, whatever the symbol list says.
    for (const Method &row : velmor::kMethods)
    {
      const std::string call = "call_" + stem(row.name);
      out << row_head(row) << row.summary << " " << links.method(call) << ", "
          << links.method(call + "_finish") << ", " << links.method(call + "_sync") << "\n";
    }
  }
  else if (page == "completions")
  {
    out << "\n## The completions\n\n";
    for (const Method &row : velmor::kMethods)
      out << row_head(row) << links.method("complete_" + stem(row.name)) << "\n";
  }
  else if (page == "skeleton")
  {
    out << "\n## The handle signals\n\n";
    for (const Method &row : velmor::kMethods)
      out << row_head(row) << links.signal(handle_signal(row.name)) << ", answered with "
          << links.method("complete_" + stem(row.name)) << "\n";
  }
  else if (page == "binding")
  {
    out << "\n## The types\n\n"
        << "- " << links.interface() << ": the interface, with the calls, the completions and the "
        << "signals\n"
        << "- " << links.proxy() << ": the client proxy, made with "
        << "[ctor@" << links.ns << ".Proxy.new_for_bus_sync] and the other constructors\n"
        << "- " << links.skeleton() << ": the service skeleton, made with "
        << "[ctor@" << links.ns << ".Skeleton.new]\n";
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// Examples and the error names on the pages

// The code of the regions NAME of a file: the lines between one that holds
// "shown in the reference: NAME" and the next that holds "end of what the
// reference shows"; each region dedented, several joined by a blank line.
bool
snippet(const std::string &path, const std::string &name, std::string &code)
{
  std::ifstream in(path);
  if (!in)
  {
    std::cerr << "velmor-doc-blocks: cannot read " << path << "\n";
    return false;
  }
  const std::string start = "shown in the reference: " + name;
  std::vector<std::vector<std::string>> regions;
  bool inside = false;
  for (std::string line; std::getline(in, line);)
  {
    const std::size_t at = line.find(start);
    const bool opens = at != std::string::npos
                       && line.find_first_not_of(" */#", at + start.size()) == std::string::npos;
    if (!inside && opens)
    {
      inside = true;
      regions.emplace_back();
    }
    else if (inside && line.find("end of what the reference shows") != std::string::npos)
      inside = false;
    else if (inside)
      regions.back().push_back(line);
  }
  if (regions.empty() || inside)
  {
    std::cerr << "velmor-doc-blocks: " << path << " has no whole region \"" << name << "\"\n";
    return false;
  }
  code.clear();
  for (const auto &lines : regions)
  {
    std::size_t indent = std::string::npos;
    for (const std::string &line : lines)
      if (line.find_first_not_of(' ') != std::string::npos)
        indent = std::min(indent, line.find_first_not_of(' '));
    if (!code.empty())
      code += "\n";
    for (const std::string &line : lines)
      code += (line.size() > indent ? line.substr(indent) : std::string()) + "\n";
  }
  return true;
}

// The language of a fenced block of the file's code.
std::string
language_of(const std::string &path)
{
  const std::string base = path.substr(path.rfind('/') + 1);
  if (base == "Makefile")
    return "makefile";
  if (base == "CMakeLists.txt")
    return "cmake";
  const std::string extension = base.substr(base.rfind('.') + 1);
  return extension == "py" ? "python" : extension;
}

// The list of velmor-service's error names, each with what it means and
// the calls that get it.
std::string
service_errors(const Links &links)
{
  std::ostringstream out;
  for (const velmor::ServiceError &error : velmor::kServiceErrors)
  {
    out << "### " VELMOR_SERVICE_NAME ".Error." << error.name << "\n\n"
        << velmor::scdoc_markdown(error.text) << "\n\n";
    std::istringstream methods{ std::string(error.methods) };
    std::string method, calls;
    while (methods >> method)
      calls += (calls.empty() ? "" : ", ") + ("[" + method + "]")
               + links.method("call_" + stem(method) + "_sync");
    out << "Calls that get it: " << (calls.empty() ? "none" : calls) << ".\n\n";
  }
  return out.str();
}

// A content file's page: page.md for page.md.in.
std::string
page_name(const std::string &path)
{
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".in") == 0)
    name.resize(name.size() - 3);
  return name;
}

// A page's text with its {{...}} lines written out.
bool
expand(const std::string &text, const std::string &source_dir, const Links &links, std::string &out)
{
  std::istringstream in(text);
  out.clear();
  for (std::string line; std::getline(in, line);)
  {
    if (line == "{{service errors}}")
    {
      out += service_errors(links);
      continue;
    }
    constexpr std::string_view kExample = "{{example ";
    if (line.rfind(kExample, 0) != 0)
    {
      out += line + "\n";
      continue;
    }
    std::istringstream words(line.substr(kExample.size()));
    std::string file, name, code;
    words >> file >> name;
    if (name.size() < 2 || name.substr(name.size() - 2) != "}}")
    {
      std::cerr << "velmor-doc-blocks: not \"{{example FILE NAME}}\": " << line << "\n";
      return false;
    }
    name.resize(name.size() - 2);
    if (!snippet(source_dir + "/" + file, name, code))
      return false;
    out += "```" + language_of(file) + "\n" + code + "```\n";
  }
  return true;
}

// ---------------------------------------------------------------------------
// Inputs

bool
read_lines(const std::string &path, std::vector<std::string> &lines)
{
  // Lines are added to what the vector already holds, so callers pass an empty one. An empty file
  // is a success with no lines; false means that the file could not be opened.
  std::ifstream in(path);
  if (!in)
    return false;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return true;
}

// The functions the library exports, from the symbol list.
std::set<std::string>
exported(const std::vector<std::string> &lines)
{
  // A whole line is taken as the name, without trimming, so anything after the symbol would stop
  // it from matching a row's csymbol. Blank lines and lines starting with '#' are skipped.
  std::set<std::string> names;
  for (const std::string &line : lines)
    if (!line.empty() && line[0] != '#')
      names.insert(line);
  return names;
}

// " * IDENTIFIER:" right after "/**": the identifier a block documents.
std::string
block_identifier(const std::string &line)
{
  // Five characters are the least that can hold the star prefix, one letter and the colon. From "
  // * velmor_read_serno:", 21 characters long, the 17 in the middle are returned. The colon must
  // end the line, and only that last one is removed, so "Velmor::name:" keeps its inner colons. A
  // sentence that ends in a colon is rejected by its spaces.
  if (line.rfind(" * ", 0) != 0 || line.size() < 5 || line.back() != ':')
    return {};
  std::string id = line.substr(3, line.size() - 4);
  return id.find(' ') == std::string::npos ? id : std::string();
}

struct Page
{
  // `name` is what follows "SECTION:" and serves as the file name as well as the key for
  // page_index(); `body` is Markdown, one newline per source line.
  std::string name, title, body;
};

// The identifiers that the headers document, and their SECTION blocks.
void
scan_header(const std::vector<std::string> &lines, std::set<std::string> &documented,
            std::vector<Page> &pages)
{
  // The bound is written as i + 1 so that the look at the next line stays in range and an empty
  // file, whose size minus one would wrap around, is handled too.
  for (std::size_t i = 0; i + 1 < lines.size(); i++)
  {
    // The opening must fill the line exactly; an indented or one-line comment is not taken for a
    // documentation block.
    if (lines[i] != "/**")
      continue;
    constexpr std::string_view kSection = " * SECTION:";
    if (lines[i + 1].rfind(kSection, 0) != 0)
    {
      const std::string id = block_identifier(lines[i + 1]);
      if (!id.empty())
        documented.insert(id);
      continue;
    }
    Page page{ lines[i + 1].substr(kSection.size()), {}, {} };
    // The fields are the "@" lines at the top of the block. The first empty line ends them and is
    // not copied; from then on a line that starts with "@" is ordinary text.
    bool in_fields = true;
    for (std::size_t j = i + 2; j < lines.size() && lines[j] != " */"; j++)
    {
      // A bare " *" is an empty line and is too short for substr(3). Any other line in the block
      // must have at least three characters, or substr throws; the three removed are the " * "
      // prefix.
      std::string text = lines[j] == " *" ? std::string() : lines[j].substr(3);
      // Only the title is kept, from the eighth character on. Other fields are dropped, and a
      // block without a title produces a page with an empty heading.
      if (in_fields && text.rfind("@title: ", 0) == 0)
        page.title = text.substr(8);
      else if (in_fields && text.rfind("@", 0) == 0)
        continue;
      else if (in_fields && text.empty())
        in_fields = false;
      else
        page.body += text + "\n";
    }
    pages.push_back(page);
  }
}

bool
write_file(const std::string &path, const std::string &text)
{
  // Binary mode keeps the newlines as they are, so the output has the same bytes on every
  // platform.
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The stream is closed before it is tested because buffered data may reach the disk only then; a
  // full disk would otherwise go unnoticed. A failed open is caught by the same test, since it
  // leaves the stream in a failed state.
  out.close();
  if (!out)
  {
    std::cerr << "velmor-doc-blocks: cannot write " << path << "\n";
    return false;
  }
  return true;
}

int
usage()
{
  std::cerr << "Usage: velmor-doc-blocks --symbols FILE --namespace NS --interface NAME "
               "--output FILE [--pages DIR --source-dir DIR [--content FILE]...] HEADER...\n";
  return 2;
}

} // namespace

int
main(int argc, char **argv)
{
  std::string symbols_path, output_path, pages_dir, source_dir;
  Links links;
  std::vector<std::string> headers, contents;
  for (int i = 1; i < argc; i++)
  {
    const std::string arg = argv[i];
    auto value = [&](std::string &into)
    {
      if (i + 1 >= argc)
        return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--symbols")
      ok = value(symbols_path);
    else if (arg == "--output")
      ok = value(output_path);
    else if (arg == "--pages")
      ok = value(pages_dir);
    else if (arg == "--source-dir")
      ok = value(source_dir);
    else if (arg == "--content")
    {
      std::string path;
      ok = value(path);
      contents.push_back(path);
    }
    else if (arg == "--namespace")
      ok = value(links.ns);
    else if (arg == "--interface")
      ok = value(links.iface);
    else if (arg.rfind("--", 0) == 0)
      ok = false;
    else
      headers.push_back(arg);
    if (!ok)
      return usage();
  }
  if (symbols_path.empty() || output_path.empty() || links.ns.empty() || links.iface.empty()
      || (pages_dir.empty() != source_dir.empty()) || (pages_dir.empty() && !contents.empty()))
    return usage();

  std::vector<std::string> symbol_lines;
  if (!read_lines(symbols_path, symbol_lines))
  {
    std::cerr << "velmor-doc-blocks: cannot read " << symbols_path << "\n";
    return 1;
  }
  const std::set<std::string> symbols = exported(symbol_lines);

  std::set<std::string> documented;
  std::vector<Page> pages;
  for (const std::string &header : headers)
  {
    std::vector<std::string> lines;
    if (!read_lines(header, lines))
    {
      std::cerr << "velmor-doc-blocks: cannot read " << header << "\n";
      return 1;
    }
    scan_header(lines, documented, pages);
  }

  std::vector<Block> blocks;
  blocks.push_back(iface_block(links));
  blocks.push_back(updated_block(links));
  blocks.push_back(updated_vfunc_block(links));
  for (const Method &row : velmor::kMethods)
  {
    for (Block &block : call_blocks(row, links))
      blocks.push_back(block);
    blocks.push_back(completion_block(row, links));
    blocks.push_back(handle_block(row, links));
    blocks.push_back(vfunc_block(row, links));
    if (symbols.count(std::string(row.csymbol)) > 0)
      blocks.push_back(one_shot_block(row));
  }

  std::ostringstream out;
  out << "/* The documentation of libvelmor's per-method functions and signals, written by\n"
         " * velmor-doc-blocks from the method table. Not compiled: g-ir-scanner reads it\n"
         " * beside the public headers. */\n\n";
  for (const Block &block : blocks)
    if (documented.count(block.identifier) == 0)
      put(out, block);
  if (!write_file(output_path, out.str()))
    return 1;

  if (pages_dir.empty())
    return 0;
  for (const Page &page : pages)
  {
    std::string body;
    if (!expand(page.body, source_dir, links, body)
        || !write_file(pages_dir + "/" + page.name + ".md",
                       "Title: " + page.title + "\n\n# " + page.title + "\n\n" + body
                           + page_index(page.name, links, symbols)))
      return 1;
  }
  for (const std::string &path : contents)
  {
    std::vector<std::string> lines;
    std::string text, page;
    if (!read_lines(path, lines))
    {
      std::cerr << "velmor-doc-blocks: cannot read " << path << "\n";
      return 1;
    }
    for (const std::string &line : lines)
      text += line + "\n";
    if (!expand(text, source_dir, links, page)
        || !write_file(pages_dir + "/" + page_name(path), page))
      return 1;
  }
  return 0;
}
