using System.Reflection;

[assembly: AssemblyTitle("Kavro.Net")]
[assembly: AssemblyDescription("C# wrapper of the Kavro_DLL card unit library")]
[assembly: AssemblyVersion("3.5.0.0")]
