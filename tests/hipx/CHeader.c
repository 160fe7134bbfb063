/* The generated gateway header compiled as C: the record types, enumerations and identifiers
 * are usable from C, and the builder links. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "hipx.h"

int main(void) {
    GC_LOGIN_REQRec login;
    SIB_CHANGEPWDRESULTEnum result = SIB_ChangePwdNotPrivilegeChangePassword;
    SkeletonPtr sk;
    ObjPtr o;
    int failures = 0;

    memset(&login, 0, sizeof login);
    login.SIB.UserType = SIB_LoginTRADER;
    if (sizeof(SIB_LOGINUSERTYPEEnum) != 4 || EESIB_CHANGEPWDRESULT != -99999 || result != 4) failures++;
    if (offsetof(GC_LOGIN_REQRec, SIB) != 2 * sizeof(unsigned long) + 8) failures++;
    sk = InitSkeletonhipx();
    o = SKFindObj(sk, NULL, GC_LOGIN_REQ_ID);
    if (o == NULL || o->ObjSize != sizeof(GC_LOGIN_REQRec)) failures++;
    o = SKFindObj(sk, NULL, SIB_ADDRESS_SERVICE_RES_ID);
    if (o == NULL || o->ObjSize != sizeof(SIB_ADDRESS_SERVICE_RESRec) || o->Field[2].NumElems != 20) failures++;
    _SKDestroySkeleton(sk);
    if (failures != 0) printf("%d layout checks failed\n", failures);
    return failures != 0;
}
