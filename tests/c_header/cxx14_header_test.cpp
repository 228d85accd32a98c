// mtahost.hpp as a host developer's C++14 program includes it, with
// warnings as errors: a moved descriptor is owned once and closed when its
// owner goes.
#include <mtahost.hpp>

#include <fcntl.h>
#include <unistd.h>

int main()
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return 2;
    close(pipe_ends[1]);
    {
        mtahost::Descriptor reader(pipe_ends[0]);
        mtahost::Descriptor moved(std::move(reader));
        if (reader.is_open() || moved.get() != pipe_ends[0])
            return 1;
    }
    return fcntl(pipe_ends[0], F_GETFD) == -1 ? 0 : 1;
}
