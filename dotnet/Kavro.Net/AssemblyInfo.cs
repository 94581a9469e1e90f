using System.Reflection;

[assembly: AssemblyTitle("Kavro.Net")]
[assembly: AssemblyDescription("C# wrapper of the Kavro_DLL card unit library")]
[assembly: AssemblyCopyright("Copyright (c) 2026 the Kavro developers; MIT License")]
[assembly: AssemblyVersion("3.5.0.0")]
