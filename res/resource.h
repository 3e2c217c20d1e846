/* Resource ids shared by nerix.rc, the setup dialog's procedure and the
   terminal dialog's template table. */
#ifndef NERIX_RES_RESOURCE_H
#define NERIX_RES_RESOURCE_H

#define IDI_NERIX 101
#define IDD_SETUP 102

#define IDC_ENABLE_LOGGING 1000
#define IDC_PDF13 1001

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif
