#pragma once

namespace kelvane {

// Names a private member of a library class: an explicit instantiation may
// name it where other code may not, and hands it out through the friend
// function it defines. Each use declares its tag with KELVANE_PRIVATE_MEMBER
// in an unnamed namespace of one source file; `object.*privateMember(Tag{})`
// then names the member.
//
// The template stands in an unnamed namespace too, so that the friend it
// defines is the one the tag declares, and stays within that source file.
namespace {
template <typename Tag, typename Tag::Type Member>
struct PrivateMember {
  friend typename Tag::Type privateMember(Tag) { return Member; }
};
}  // namespace

}  // namespace kelvane

// Declares `tag` for the member `member` (say &Reactor::pool_), whose pointer
// type is `pointerType` (say Pool Reactor::*).
#define KELVANE_PRIVATE_MEMBER(tag, pointerType, member) \
  struct tag {                                           \
    using Type = pointerType;                            \
    friend Type privateMember(tag);                      \
  };                                                     \
  template struct PrivateMember<tag, member>
