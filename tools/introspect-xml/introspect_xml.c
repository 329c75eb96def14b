/* Build tool: writes the interface's introspection XML, generated from the
 * library's own interface records, so the installed file can never drift from
 * what the library exports. Usage: velmor-introspect-xml [OUTPUT] */
#include <velmor_generated.h>

#include <stdio.h>

int
main(int argc, char **argv)
{
  GString *xml;
  GError *error = NULL;
  int status = 0;

  if (argc > 2)
  {
    fprintf(stderr, "Usage: %s [OUTPUT]\n", argv[0]);
    return 2;
  }
  xml = g_string_new("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
                     "1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                     "<node>\n");
  g_dbus_interface_info_generate_xml(velmor__interface_info(), 2, xml);
  g_string_append(xml, "</node>\n");

  if (argc == 2)
  {
    if (!g_file_set_contents(argv[1], xml->str, (gssize)xml->len, &error))
    {
      fprintf(stderr, "%s: %s\n", argv[0], error->message);
      g_error_free(error);
      status = 1;
    }
  }
  else if (fwrite(xml->str, 1, xml->len, stdout) != xml->len || fflush(stdout) != 0)
    status = 1;
  g_string_free(xml, TRUE);
  return status;
}
