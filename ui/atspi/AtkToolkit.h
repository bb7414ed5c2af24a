#pragma once

#include <atk/atk.h>

/** What ATK asks of the toolkit that uses it (its AtkUtil class): the root object, the
    toolkit's name and version, and the global event listeners through which atk-bridge hears
    the objects' signals. GLib thread only.
*/
namespace AtkToolkit
{
    /** Makes ATK ask here; root is the object atk_get_root gives from now on (may be null). */
    void install (AtkObject* root);
}
