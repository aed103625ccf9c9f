/* The header Debian's packaging of Lua generates for its module paths;
   the corpus program loads no modules. */
#define DEB_HOST_MULTIARCH "sh4-linux-gnu"
