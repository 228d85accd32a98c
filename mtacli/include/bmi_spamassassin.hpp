/*
 * bmi_spamassassin.hpp - C++ owners for the handles of the bmi interface,
 * header only: std::unique_ptr with the interface's own free call as the
 * deleter, so a context or a string is released on every path out, and a
 * message always before its system when declared after it.
 *
 * Linked against the plug-in (a host built with it, the tests):
 *   bmi::System   from bmiInitSystem, freed with bmiFreeSystem
 *   bmi::Message  from bmiInitMessage, freed with bmiFreeMessage
 *   bmi::String   from bmiCreateStrFromError or bmiCreateStrFromVerdict,
 *                 freed with bmiFreeStr
 *
 * For a plug-in loaded at run time (dlopen), whose free calls are found by
 * name, the same owners take the call found:
 *   bmi::Loaded<BmiMessage> message(nullptr, {calls.bmiFreeMessage});
 *   BmiError got = calls.bmiInitMessage(system, bmi::out(message));
 */
#ifndef BMI_SPAMASSASSIN_HPP
#define BMI_SPAMASSASSIN_HPP

#include <memory>

#include "bmi_spamassassin.h"

namespace bmi {

template <typename T, BmiError (*Free)(T *)> struct FreeWith {
    void operator()(T *handle) const { Free(handle); }
};

using System = std::unique_ptr<BmiSystem, FreeWith<BmiSystem, bmiFreeSystem>>;
using Message = std::unique_ptr<BmiMessage, FreeWith<BmiMessage, bmiFreeMessage>>;
using String = std::unique_ptr<char, FreeWith<char, bmiFreeStr>>;

template <typename T> struct FreeThrough {
    BmiError (*free)(T *) = nullptr;
    void operator()(T *handle) const
    {
        if (free != nullptr)
            free(handle);
    }
};

template <typename T> using Loaded = std::unique_ptr<T, FreeThrough<T>>;

// Lets a call that hands a new handle out through a T** fill an owner, as
// std::out_ptr does: the owner takes the handle when the full expression
// ends, so read the owner only in a later statement.
//   if (bmiInitMessage(system, bmi::out(message)) != BMI_OK) ...
template <typename Owner> class OutParam {
public:
    explicit OutParam(Owner &owner) : owner_(owner) {}
    ~OutParam() { owner_.reset(raw_); }
    OutParam(const OutParam &) = delete;
    OutParam &operator=(const OutParam &) = delete;
    operator typename Owner::pointer *() { return &raw_; }

private:
    Owner &owner_;
    typename Owner::pointer raw_ = nullptr;
};

template <typename Owner> OutParam<Owner> out(Owner &owner) { return OutParam<Owner>(owner); }

} // namespace bmi

#endif
