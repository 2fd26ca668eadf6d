#include "harness.h"

#include "record.h"

namespace tovo {
namespace record {

template <>
struct Shaped<harness::Saved> {
  static const Shape<harness::Saved>& get() {
    using harness::Saved;
    static const Shape<Saved> shape{"Saved", true,
                                    {field<&Saved::id>("id"), field<&Saved::name>("name"),
                                     field<&Saved::path>("path"), field<&Saved::instructions>("instructions")}};
    return shape;
  }
};

}  // namespace record

namespace harness {

Saved read_saved(std::string_view text) { return record::from_text<Saved>(text); }
std::string stored_saved(const Saved& s) { return record::stored(s); }

}  // namespace harness
}  // namespace tovo
