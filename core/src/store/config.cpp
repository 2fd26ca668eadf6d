/*
 * Converts the configuration records between C++ structs and JSON in two separate ways. The Shaped
 * specialisations list a record's keys, and the stored_ and read_ functions at the end work
 * through them for database bodies and incoming values. The to_json overloads build the interface
 * form and do not consult the shapes, so a new field of Model or Link has to be added in both
 * places. Device has only to_json, because its table keeps plain columns instead of a body.
 */
#include "store/config.h"

#include "base/record.h"

namespace tovo {
namespace record {

// A Caps has no defaults of its own: its fields are optional, so a missing key reads as
// null, but its array form must hold all four values.
template <>
struct Shaped<Caps> {
  static const Shape<Caps>& get() {
    // A local static is built on the first call and shared afterwards; the language makes that
    // first build thread-safe.
    static const Shape<Caps> shape{"Caps", false,
                                   {field<&Caps::chat>("chat"), field<&Caps::tools>("tools"),
                                    field<&Caps::vision>("vision"), field<&Caps::checked_at>("checked_at")}};
    return shape;
  }
};

// Models and links are read leniently: the interface sends new ones without the keys that
// registration fills in, so every missing key takes the record's default.
template <>
struct Shaped<Model> {
  static const Shape<Model>& get() {
    // The order here is part of the stored format: bodies are written in it, and an array form has
    // no keys to match by, so a field inserted in the middle would shift the meaning of later
    // elements.
    static const Shape<Model> shape{
        "Model",
        true,
        {field<&Model::id>("id"), field<&Model::name>("name"), field<&Model::kind>("kind"),
         field<&Model::protocol>("protocol"), field<&Model::auth>("auth"), field<&Model::base_url>("base_url"),
         field<&Model::model>("model"), field<&Model::path>("path"), field<&Model::ctx>("ctx"),
         field<&Model::caps>("caps"), field<&Model::price_in>("price_in"), field<&Model::price_out>("price_out"),
         field<&Model::currency>("currency"), field<&Model::account>("account"), field<&Model::effort>("effort"),
         field<&Model::efforts>("efforts")}};
    return shape;
  }
};

template <>
struct Shaped<Link> {
  static const Shape<Link>& get() {
    // Being lenient, {"name":"x"} reads as a Link with that name, empty other texts and enabled
    // false.
    static const Shape<Link> shape{"Link", true,
                                   {field<&Link::id>("id"), field<&Link::name>("name"), field<&Link::kind>("kind"),
                                    field<&Link::url>("url"), field<&Link::command>("command"),
                                    field<&Link::enabled>("enabled"), field<&Link::harness>("harness")}};
    return shape;
  }
};

template <>
struct Shaped<harness::Saved> {
  static const Shape<harness::Saved>& get() {
    using harness::Saved;
    // A missing key gives an empty text, but an explicit null fails, since no field here is
    // optional.
    static const Shape<Saved> shape{"Saved", true,
                                    {field<&Saved::id>("id"), field<&Saved::name>("name"),
                                     field<&Saved::path>("path"), field<&Saved::instructions>("instructions")}};
    return shape;
  }
};

}  // namespace record

using record::nullable;

void to_json(nlohmann::json& j, const Caps& r) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  j = {{"chat", nullable(r.chat)}, {"tools", nullable(r.tools)}, {"vision", nullable(r.vision)}, {"checked_at", nullable(r.checked_at)}};
}

// The nested caps goes through the Caps overload above, so an unprobed model still shows its four
// keys, as nulls.
void to_json(nlohmann::json& j, const Model& r) {
  j = {{"id", r.id},
       {"name", r.name},
       {"kind", r.kind},
       {"protocol", r.protocol},
       {"auth", r.auth},
       {"base_url", r.base_url},
       {"model", r.model},
       {"path", r.path},
       {"ctx", r.ctx},
       {"caps", r.caps},
       {"price_in", nullable(r.price_in)},
       {"price_out", nullable(r.price_out)},
       {"currency", nullable(r.currency)},
       {"account", r.account},
       {"effort", r.effort},
       {"efforts", r.efforts}};
}

void to_json(nlohmann::json& j, const Link& r) {
  j = {{"id", r.id},       {"name", r.name},       {"kind", r.kind},      {"url", r.url},
       {"command", r.command}, {"enabled", r.enabled}, {"harness", r.harness}};
}

void to_json(nlohmann::json& j, const Device& r) {
  j = {{"id", r.id}, {"name", r.name}, {"created", r.created}, {"seen", r.seen}};
}

// The Shaped specialisations must stay above these calls: a template has to be specialised before
// its first use.
std::string stored_model(const Model& m) { return record::stored(m); }
std::string stored_link(const Link& l) { return record::stored(l); }

Model read_model(std::string_view text) { return record::from_text<Model>(text); }
Model read_model(const nlohmann::json& value) { return record::from_value<Model>(value); }
Link read_link(std::string_view text) { return record::from_text<Link>(text); }
Link read_link(const nlohmann::json& value) { return record::from_value<Link>(value); }

namespace harness {

Saved read_saved(std::string_view text) { return record::from_text<Saved>(text); }
// Has its own name because a std::string converts to both a view and a JSON value.
Saved read_saved_value(const nlohmann::json& value) { return record::from_value<Saved>(value); }
std::string stored_saved(const Saved& s) { return record::stored(s); }

}  // namespace harness
}  // namespace tovo
