/* A plug-in that needs a symbol no library defines: immediate binding refuses it. */
extern int QVPluginMissingSymbol(void);
int QVPluginValue(void) { return QVPluginMissingSymbol(); }
