// How a declared value takes a store and answers a read: the rules that holders and
// variables share.
#include "testhost/impl.h"

namespace testhost {

namespace {

bool IntegralOrEnum(const Value& v) { return v.isEnum() || IsIntegralType(v.type()); }

Outcome AssignEnum(Value& target, const Value& v) {
  if (v.isEnum()) {
    target = v;
    return Outcome::Ok;
  }
  if (v.isNull()) {
    target = Value::NullEnum();
    return Outcome::Ok;
  }
  // Any other value is converted and stored even when it is not integral; Mismatch then reports
  // the difference in type, not a failed store.
  target = Value::Enum(static_cast<pblong>(Convert(v, pbvalue_longlong).integer()));
  return IsIntegralType(v.type()) ? Outcome::Ok : Outcome::Mismatch;
}

bool SameBounds(const Value& a, const Value& b) {
  // Only b is tested for being bounded, because Assign calls this with a target already known to
  // be so.
  if (!b.bounded() || a.bounds().size() != b.bounds().size()) return false;
  for (std::size_t k = 0; k < a.bounds().size(); ++k)
    if (a.bounds()[k].lower != b.bounds()[k].lower || a.bounds()[k].upper != b.bounds()[k].upper)
      return false;
  return true;
}

}  // namespace

// Only the array branch refuses, and it does so before touching target. Mismatch from the other
// branches means target has already been overwritten with a converted value or a null.
Outcome Assign(const TypeSpec& decl, Value& target, const Value& v) {
  if (decl.isArray) {
    // An array takes an array of its element type whole; a bounded one only of its bounds.
    if (!v.isArray() || v.type() != decl.type) return Outcome::Refused;
    // An unbounded target skips this test and takes over the bounds of a bounded source along with
    // its items.
    if (target.isArray() && target.bounded() && !SameBounds(target, v)) return Outcome::Refused;
    target = v;
    return Outcome::Ok;
  }
  if (decl.isObject) {
    target = v.isObject() ? v : Value::NullObject();
    return v.isObject() ? Outcome::Ok : Outcome::Mismatch;
  }
  if (decl.isEnum) return AssignEnum(target, v);
  if (decl.type == pbvalue_any) {
    target = v;
    return Outcome::Ok;
  }
  if (v.kind() == Value::Kind::Simple && v.type() == decl.type) {
    target = v;
    return Outcome::Ok;
  }
  target = Convert(v, decl.type);
  // A simple null of another type is accepted; a non-null value is a mismatch even if its
  // conversion loses nothing.
  return v.isNull() && v.kind() == Value::Kind::Simple ? Outcome::Ok : Outcome::Mismatch;
}

Value ReadAs(const TypeSpec& decl, const Value& v, pbuint want, Outcome* outcome) {
  *outcome = Outcome::Ok;
  if (decl.isArray || v.isArray()) {
    *outcome = Outcome::Mismatch;
    return want == kWantObject ? Value::NullObject() : Value::Null(want);
  }
  if (want == kWantObject) {
    if (v.isObject()) return v;
    *outcome = Outcome::Mismatch;
    return Value::NullObject();
  }
  if (v.isObject()) {
    *outcome = Outcome::Mismatch;
    return Value::Null(want);
  }
  if (v.isEnum()) {
    if (!IsIntegralType(want)) *outcome = Outcome::Mismatch;
    return v.isNull() ? Value::Null(want) : MakeIntegral(want, v.integer());
  }
  if (v.type() == want) return v;
  // A plain integral value under an enum declaration converts without a mismatch; other
  // differences in type are marked.
  if (!(decl.isEnum && IntegralOrEnum(v))) *outcome = Outcome::Mismatch;
  return Convert(v, want);
}

pbuint DeclaredType(const TypeSpec& decl) {
  if (decl.isArray) return decl.type;
  if (decl.isObject) return pbvalue_notype;
  if (decl.isEnum) return kEnumType;
  return decl.type;
}

pbuint HolderType(const TypeSpec& decl, const Value& v) {
  if (decl.type != pbvalue_any || decl.isArray || decl.isObject || decl.isEnum)
    return DeclaredType(decl);
  // An any variable answers the type of what it holds, except that a simple null answers any.
  if (v.isNull() && v.kind() == Value::Kind::Simple) return pbvalue_any;
  return DeclaredType(TypeSpec::Of(v));
}

}  // namespace testhost
