#include "bound_driver.h"

namespace kestrow::bound {
MessageDriver *com1 = nullptr;
}  // namespace kestrow::bound

void RSinit(long bps) { kestrow::bound::com1->init(bps); }
char RSputch(char c)
{
    kestrow::bound::com1->put((uint8_t)c);
    return c;
}
char RSgetch(void) { return (char)kestrow::bound::com1->get(); }
int kbhit(void) { return kestrow::bound::com1 != nullptr && kestrow::bound::com1->key(); }
