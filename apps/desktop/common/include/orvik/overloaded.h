#pragma once
// Builds a std::visit visitor from lambdas. The deduction guide is spelled out: compilers
// without C++20's aggregate deduction (clang before 17) need it.

namespace orvik {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace orvik
