// A host's single-instance part alone, in a process of its own that a test may kill:
//
//   single_instance_helper <runtime directory> <display>
//
// Claims, writes "claimed" (or "running", "unusable") and, having claimed, serves later starts
// until it is killed; each request for the window is answered with a "raised" line.

#include "single_instance.h"

#include <QCoreApplication>
#include <iostream>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::cerr << "usage: single_instance_helper <runtime directory> <display>\n";
        return 2;
    }
    QCoreApplication app(argc, argv);
    kelvra::host::SingleInstance instance(argv[1], argv[2]);
    instance.onActivationRequested = [] { std::cout << "raised" << std::endl; };
    switch (instance.claim()) {
    case kelvra::host::SingleInstance::Claim::claimed:
        std::cout << "claimed" << std::endl;
        return QCoreApplication::exec();
    case kelvra::host::SingleInstance::Claim::running:
        std::cout << "running" << std::endl;
        return 0;
    case kelvra::host::SingleInstance::Claim::unusable:
        std::cout << "unusable" << std::endl;
        return 0;
    }
    return 1;
}
