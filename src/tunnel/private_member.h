#pragma once

namespace kelvane {

// Names a private member of a library class: an explicit instantiation may
// name it where other code may not, and hands it out through the friend
// function it defines. Each use declares its own tag in an unnamed namespace
// of one source file, and instantiates the template there:
//
//   struct PoolOfReactor {
//     using Type = Pool Reactor::*;
//     friend Type privateMember(PoolOfReactor);
//   };
//   template struct PrivateMember<PoolOfReactor, &Reactor::pool_>;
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
