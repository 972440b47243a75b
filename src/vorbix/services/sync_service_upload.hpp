#pragma once
// Upload of pending records, project resolution and context refresh (filled in by their own module).
