#pragma once
// Loads the built library by file name and resolves the nine functions by
// their exported names, as a host that loads it at run time does.
#include <stdexcept>
#include <string>

#include "kqlib.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

class HostLibrary {
public:
    explicit HostLibrary(const char *file)
    {
#ifdef _WIN32
        handle_ = LoadLibraryA(file);
#else
        handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
#endif
        if (!handle_)
            throw std::runtime_error(std::string("cannot load ") + file);
        Get_Event = Resolve<KQ_Get_Event_fn>(KQ_EXPORT_NAME(Get_Event, 4));
        Get_TStamp = Resolve<KQ_Get_TStamp_fn>(KQ_EXPORT_NAME(Get_TStamp, 4));
        Get_TXDat = Resolve<KQ_Get_TXDat_fn>(KQ_EXPORT_NAME(Get_TXDat, 4));
        InitBoxes = Resolve<KQ_InitBoxes_fn>(KQ_EXPORT_NAME(InitBoxes, 0));
        KQLongAdd = Resolve<KQ_KQLongAdd_fn>(KQ_EXPORT_NAME(KQLongAdd, 8));
        KQLongSub = Resolve<KQ_KQLongSub_fn>(KQ_EXPORT_NAME(KQLongSub, 8));
        OpenBox = Resolve<KQ_OpenBox_fn>(KQ_EXPORT_NAME(OpenBox, 8));
        RX_data = Resolve<KQ_RX_data_fn>(KQ_EXPORT_NAME(RX_data, 8));
        Timeout_Check = Resolve<KQ_Timeout_Check_fn>(KQ_EXPORT_NAME(Timeout_Check, 0));
    }
    ~HostLibrary()
    {
#ifdef _WIN32
        FreeLibrary(handle_);
#else
        dlclose(handle_);
#endif
    }
    HostLibrary(const HostLibrary &) = delete;
    HostLibrary &operator=(const HostLibrary &) = delete;

    // The raw address of an export, by name.
    void *Symbol(const char *name) const
    {
#ifdef _WIN32
        return reinterpret_cast<void *>(GetProcAddress(handle_, name));
#else
        return dlsym(handle_, name);
#endif
    }
#ifdef _WIN32
    void *Ordinal(unsigned ordinal) const
    {
        return reinterpret_cast<void *>(
            GetProcAddress(handle_, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal))));
    }
#endif

    KQ_Get_Event_fn Get_Event;
    KQ_Get_TStamp_fn Get_TStamp;
    KQ_Get_TXDat_fn Get_TXDat;
    KQ_InitBoxes_fn InitBoxes;
    KQ_KQLongAdd_fn KQLongAdd;
    KQ_KQLongSub_fn KQLongSub;
    KQ_OpenBox_fn OpenBox;
    KQ_RX_data_fn RX_data;
    KQ_Timeout_Check_fn Timeout_Check;

private:
    template <class Fn> Fn Resolve(const char *name)
    {
        void *p = Symbol(name);
        if (!p)
            throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<Fn>(p);
    }

#ifdef _WIN32
    HMODULE handle_;
#else
    void *handle_;
#endif
};
