#include "http/bounded_input.h"

namespace vorn {

BoundedInput::int_type BoundedInput::underflow() {
  if (left_ == 0) return traits_type::eof();
  return source_->sgetc();
}

BoundedInput::int_type BoundedInput::uflow() {
  if (left_ == 0) return traits_type::eof();
  const int_type c = source_->sbumpc();
  if (!traits_type::eq_int_type(c, traits_type::eof())) --left_;
  return c;
}

}  // namespace vorn
