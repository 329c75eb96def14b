/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Internal to the one-shot layer; not installed, not exported. */
#ifndef VELMOR_CLIENT_PRIVATE_H
#define VELMOR_CLIENT_PRIVATE_H

#include "velmor_client.h"

G_BEGIN_DECLS

/* Builds a fresh proxy for the service object on the layer's own connection
 * to the system bus. On failure @error holds only the layer's own
 * VELMOR_LIB_ERROR_NO_PROXY error, which is also logged. */
gboolean get_velmor_proxy(Velmor **proxy, GError **error);

G_END_DECLS

#endif /* VELMOR_CLIENT_PRIVATE_H */
