#pragma once

#include <cstddef>

namespace vexora::test
{

/** Counts heap allocations made by the current thread while it is alive. */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();

    size_t count() const;

private:
    size_t startCount;
};

} // namespace vexora::test
