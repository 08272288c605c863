# Windows: placeholder
